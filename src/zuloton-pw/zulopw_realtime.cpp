// SPDX-License-Identifier: MIT
// Realtime scheduling for a host's audio thread, and how the lock-step get
// keeps such a thread from taking a core for itself.
//
// The priority comes from the thread utilities of the client's context:
// module-rt's, which client-rt.conf loads, use sched_setscheduler where the
// process may and RTKit where it may not (PipeWire's default utilities when
// the module is missing). The host runs one step below the stream's data
// thread, so that the cycle it waits for always preempts it.
#include "zulo_internal.h"

#include <pipewire/data-loop.h>
#include <pipewire/pipewire.h>
#include <pipewire/thread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

namespace {

// Set while a thread runs realtime through zulopw_acquire_realtime and the
// process has an RLIMIT_RTTIME (RTKit requires one): a spinning get then
// naps this often, so that the kernel's limit on realtime CPU time without
// a blocking call never ends the process. 0: no limit, never a nap.
std::atomic<int64_t> nap_every_ns{0};
std::atomic<int64_t> last_nap_ns{0};

constexpr int64_t max_slice_ns = 1000000;
// Long enough that the thread really blocks, which is what resets the
// kernel's count: with naps of 1 us, which may end before the thread is
// switched out, a process under a 100 ms limit was still killed.
constexpr int64_t nap_ns = 100000;

void sleep_ns(int64_t ns)
{
    const timespec t{time_t(ns / 1000000000), long(ns % 1000000000)};
    nanosleep(&t, nullptr);
}

spa_thread *this_thread() { return reinterpret_cast<spa_thread *>(pthread_self()); }

// The context's thread utilities (module-rt's when it is loaded), and the
// realtime priority of its data thread, which runs the process callback (0
// when that thread is not realtime). Read with the thread loop locked: a
// reconnection replaces the context on that loop. utils is null while there
// is no context (between a server's loss and the rebuild). While the source
// lives the caller counts in `rt_users`, which a rebuild waits for before it
// destroys the context (and the utilities with it): the calls through utils
// are made without the loop's lock, since RTKit may take a while to answer.
struct RtSource {
    explicit RtSource(zulopw_client *c) : client(c) {}
    ~RtSource()
    {
        if (utils)
            __atomic_fetch_sub(&client->rt_users, 1, __ATOMIC_RELEASE);
    }
    RtSource(const RtSource &) = delete;
    RtSource &operator=(const RtSource &) = delete;
    zulopw_client *client;
    spa_thread_utils *utils = nullptr;
    int data_priority = 0;
};

void rt_source(zulopw_client *client, RtSource &s)
{
    spa_thread *data_thread = nullptr;
    pw_thread_loop_lock(client->loop);
    if (client->context) {
        __atomic_fetch_add(&client->rt_users, 1, __ATOMIC_ACQUIRE);
        s.utils = static_cast<spa_thread_utils *>(
            pw_context_get_object(client->context, SPA_TYPE_INTERFACE_ThreadUtils));
        if (!s.utils)
            s.utils = pw_thread_utils_get();
        pw_data_loop *data_loop = pw_context_get_data_loop(client->context);
        data_thread = data_loop ? pw_data_loop_get_thread(data_loop) : nullptr;
    }
    pw_thread_loop_unlock(client->loop);
    int policy = 0;
    sched_param param{};
    if (data_thread && pthread_getschedparam(reinterpret_cast<pthread_t>(data_thread), &policy, &param) == 0) {
        policy &= ~SCHED_RESET_ON_FORK;
        if (policy == SCHED_FIFO || policy == SCHED_RR)
            s.data_priority = param.sched_priority;
    }
}

// The calling thread's realtime priority, 0 when it runs at normal scheduling.
int own_priority()
{
    int policy = 0;
    sched_param param{};
    if (pthread_getschedparam(pthread_self(), &policy, &param) != 0)
        return 0;
    policy &= ~SCHED_RESET_ON_FORK;
    return policy == SCHED_FIFO || policy == SCHED_RR ? param.sched_priority : 0;
}

void arm_naps()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_RTTIME, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        nap_every_ns.store(0, std::memory_order_relaxed);
        return;
    }
    // The limit counts microseconds; nap at half of it, in wall time, which
    // the thread's CPU time never exceeds.
    last_nap_ns.store(zulo::monotonic_ns(), std::memory_order_relaxed);
    nap_every_ns.store(int64_t(limit.rlim_cur) * 1000 / 2, std::memory_order_relaxed);
}

bool has_loop(const zulopw_client *client) { return client && client->loop && client->format; }

// Normal scheduling without the context's utilities; needs no privilege.
int drop_directly()
{
    const sched_param normal{};
    return -pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
}

} // namespace

int zulopw_acquire_realtime(zulopw_client *client)
{
    if (!has_loop(client)) {
        zulo::say("zulopw_acquire_realtime: no client");
        return -EINVAL;
    }
    RtSource source(client);
    rt_source(client, source);
    if (!source.utils) {
        zulo::say("zulopw_acquire_realtime: the stream is being rebuilt after the server's loss; try again later");
        return -EAGAIN;
    }
    if (source.data_priority == 0) {
        zulo::say("zulopw_acquire_realtime: refused: the stream's data thread has no realtime priority "
             "(the system grants this process none); the thread stays at normal scheduling");
        return -EPERM;
    }
    const int wanted = std::max(source.data_priority - 1, 1);
    const int res = spa_thread_utils_acquire_rt(source.utils, this_thread(), wanted);
    const int granted = own_priority();
    if (res < 0 || granted == 0) {
        const int error = res < 0 ? -res : EPERM;
        zulo::sayf("zulopw_acquire_realtime: realtime priority %d refused: %s; the thread stays at normal scheduling\n",
                   wanted, strerror(error));
        return -error;
    }
    arm_naps();
    return granted;
}

int zulopw_drop_realtime(zulopw_client *client)
{
    // Without a client (a host may return after the destroy) or a context,
    // the thread sets normal scheduling itself.
    RtSource source(client);
    if (has_loop(client))
        rt_source(client, source);
    const int res = source.utils ? spa_thread_utils_drop_rt(source.utils, this_thread()) : drop_directly();
    if (res < 0 || own_priority() != 0) {
        const int error = res < 0 ? -res : EPERM;
        zulo::sayf("zulopw_drop_realtime: the thread could not return to normal scheduling: %s\n", strerror(error));
        return -error;
    }
    nap_every_ns.store(0, std::memory_order_relaxed);
    return 0;
}

namespace {

std::atomic<int64_t> turn_handed_ns{0};

// Whether the calling thread runs at realtime priority, looked up at most
// every 100 ms (the host may change its own scheduling at any time).
bool on_realtime_thread(int64_t now)
{
    thread_local int64_t looked_at = 0;
    thread_local bool realtime = false;
    if (looked_at == 0 || now - looked_at >= 100000000) {
        const int policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
        realtime = policy == SCHED_FIFO || policy == SCHED_RR;
        looked_at = now;
    }
    return realtime;
}

} // namespace

void zulo::note_turn_handed() { turn_handed_ns.store(monotonic_ns(), std::memory_order_relaxed); }

void zulo::nap_before_turn(const zulopw_client *client)
{
    int64_t now = monotonic_ns();
    if (!on_realtime_thread(now))
        return;
    const int64_t handed = turn_handed_ns.load(std::memory_order_relaxed);
    const int64_t wake = handed + host_turn_ns(client, next_cycle_frames(client)) / 2;
    // Slices of at most half the client's period, each followed by a look at
    // the flag: a graph whose cycle just became shorter hands the next turn
    // early, and a stop or destroy ends the wait. Only right after a turn: a
    // host that comes back later spins at once.
    const int64_t slice = client->period_ns > 0 ? client->period_ns / 2 : max_slice_ns;
    while (handed > 0 && wake > now && load_acquire(objects.buffer_ready) != 0 && !wait_abandoned(client)) {
        sleep_ns(std::min(wake - now, slice));
        now = monotonic_ns();
    }
}

void zulo::spin_pause(const zulopw_client *client, int64_t waited_ns, int64_t now)
{
    // The client's period, or the graph's cycle when that is longer (a
    // forced quantum above fpc): a wait of one such cycle is an answer in time.
    const int64_t cycle = host_turn_ns(client, next_cycle_frames(client));
    const int64_t period = cycle > 0 ? cycle : max_slice_ns;
    if (waited_ns > host_spin_periods * period) {
        // The realtime side has stopped answering: sleep in short slices.
        sleep_ns(std::min(period / 4, max_slice_ns));
        return;
    }
    const int64_t every = nap_every_ns.load(std::memory_order_relaxed);
    if (every && now - last_nap_ns.load(std::memory_order_relaxed) >= every) {
        sleep_ns(nap_ns);
        last_nap_ns.store(now, std::memory_order_relaxed);
    }
}
