// SPDX-License-Identifier: MIT
// A host thread at realtime priority: what the system grants and what it
// refuses, the thread's class afterwards, its audio under each lock-step
// profile and notif_callback, and what it leaves to a normal thread on its
// own core when the realtime side stops answering.
#include "channel_match.h"
#include "e2e_session.h"
#include "paced_host.h"
#include "test_clock.h"
#include "wav.h"

#include <pipewire/data-loop.h>
#include <pipewire/pipewire.h>

#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

using e2e::Pacing;
using e2e::stats_of;
using e2e::stdout_of;

namespace {

constexpr int kRate = zulo::test::PwSession::kRate;
constexpr int kChannels = zulo::test::PwSession::kChannels;

struct SchedClass {
    int policy = -1;
    int priority = -1;
    bool realtime() const { return policy == SCHED_FIFO || policy == SCHED_RR; }
};

SchedClass sched_of(pthread_t thread)
{
    SchedClass c;
    sched_param param{};
    if (pthread_getschedparam(thread, &c.policy, &param) == 0) {
        c.policy &= ~SCHED_RESET_ON_FORK;
        c.priority = param.sched_priority;
    }
    return c;
}

SchedClass own_class() { return sched_of(pthread_self()); }

// The realtime priority of the client's data thread, which runs its cycles.
int data_thread_priority(zulopw_client *c)
{
    pw_thread_loop_lock(c->loop);
    spa_thread *t = pw_data_loop_get_thread(pw_context_get_data_loop(c->context));
    pw_thread_loop_unlock(c->loop);
    const SchedClass k = t ? sched_of(reinterpret_cast<pthread_t>(t)) : SchedClass{};
    return k.realtime() ? k.priority : 0;
}

void pin_here(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

int first_allowed_cpu()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
        if (CPU_ISSET(cpu, &set))
            return cpu;
    return 0;
}

pid_t pid_in(const std::string &file)
{
    pid_t pid = 0;
    std::ifstream(file) >> pid;
    return pid;
}

size_t lines_in(const std::string &text) { return size_t(std::count(text.begin(), text.end(), '\n')); }

// Takes CAP_SYS_NICE out of the calling thread's effective set (capabilities
// are per thread): its own sched_setscheduler is then refused.
bool drop_sys_nice_here()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
    return syscall(SYS_capset, &header, data) == 0;
}

// Each test runs the thread under test apart, so the test's own thread keeps
// its class whatever fails.
template <typename F> void on_new_thread(F &&f) { std::thread(std::forward<F>(f)).join(); }

class Realtime : public e2e::ClientTest {};

TEST_F(Realtime, AcquireGrantsOneStepBelowTheDataThreadOrSaysWhyAndDropRestores)
{
    zulopw_client *c = create("zulo-e2e-realtime");
    ASSERT_NE(c, nullptr);
    const int data_priority = data_thread_priority(c);
    on_new_thread([&] {
        const SchedClass before = own_class();
        ASSERT_FALSE(before.realtime());
        int got = 0;
        const std::string said = stdout_of([&] { got = zulopw_acquire_realtime(c); });
        const SchedClass after = own_class();
        printf("[realtime] data thread priority %d; acquire gave %d, class %d priority %d; said: %s\n",
               data_priority, got, after.policy, after.priority, said.empty() ? "nothing\n" : said.c_str());
        if (got > 0) {
            EXPECT_TRUE(after.realtime());
            EXPECT_EQ(after.priority, got);
            EXPECT_EQ(got, std::max(data_priority - 1, 1)) << "not one step below the data thread";
            EXPECT_EQ(said, "");
        } else {
            EXPECT_LT(got, 0);
            EXPECT_EQ(lines_in(said), 1u) << said;
            EXPECT_EQ(said.rfind("zulopw_acquire_realtime: ", 0), 0u) << said;
            EXPECT_EQ(after.policy, before.policy);
        }
        int dropped = -1;
        EXPECT_EQ(stdout_of([&] { dropped = zulopw_drop_realtime(c); }), "");
        EXPECT_EQ(dropped, 0);
        EXPECT_EQ(own_class().policy, SCHED_OTHER);
        EXPECT_EQ(own_class().priority, 0);
        EXPECT_EQ(zulopw_drop_realtime(c), 0) << "a second drop on a normal thread";
    });
}

TEST_F(Realtime, RefusalsGiveOneLineAndLeaveTheClassAlone)
{
    zulopw_client *c = create("zulo-e2e-realtime-refused");
    ASSERT_NE(c, nullptr);
    on_new_thread([&] {
        ASSERT_TRUE(drop_sys_nice_here());
        int got = 0;
        const std::string said = stdout_of([&] { got = zulopw_acquire_realtime(c); });
        EXPECT_EQ(got, -EPERM) << said;
        EXPECT_EQ(lines_in(said), 1u) << said;
        EXPECT_EQ(said.rfind("zulopw_acquire_realtime: ", 0), 0u) << said;
        EXPECT_FALSE(own_class().realtime());
    });
    on_new_thread([&] {
        int got = 0;
        EXPECT_EQ(stdout_of([&] { got = zulopw_acquire_realtime(nullptr); }), "zulopw_acquire_realtime: no client\n");
        EXPECT_EQ(got, -EINVAL);
        EXPECT_FALSE(own_class().realtime());
    });
    // A thread made realtime with this client returns to normal scheduling
    // after the client is gone, through PipeWire's default utilities.
    on_new_thread([&] {
        const bool granted = zulopw_acquire_realtime(c) > 0;
        zulopw_destroy(c);
        client_ = nullptr;
        int got = 0;
        EXPECT_EQ(stdout_of([&] { got = zulopw_acquire_realtime(c); }), "zulopw_acquire_realtime: no client\n");
        EXPECT_EQ(got, -EINVAL);
        EXPECT_EQ(own_class().realtime(), granted) << "a refused acquire changed the class";
        EXPECT_EQ(zulopw_drop_realtime(c), 0);
        EXPECT_EQ(own_class().policy, SCHED_OTHER);
        EXPECT_EQ(zulopw_drop_realtime(nullptr), 0);
    });
}

// A realtime host under each profile that waits for the realtime side (and
// notif_callback) on a quiet graph: every sample unchanged, in order, once.
struct PlayCase {
    const char *profile;
    Pacing pacing;
};

void PrintTo(const PlayCase &p, std::ostream *os) { *os << p.profile; }

const PlayCase kPlays[] = {
    {"notif_callback", Pacing::Clock}, {"notif_spice", Pacing::LockStep}, {"signal_spice", Pacing::LockStep}};

class RealtimeHost : public e2e::ClientTest, public testing::WithParamInterface<PlayCase> {
protected:
    explicit RealtimeHost(int quantum = 1024) : quantum_(quantum) {}
    void SetUp() override
    {
        ClientTest::SetUp();
        use_profile(GetParam().profile);
        zulo_config->fpc = quantum_;
        e2e::use_quantum(quantum_);
    }
    void plays_within_reference(const std::string &what)
    {
        const auto pattern = zulo::test::make_pattern(3 * kRate, kChannels, zuloexp_profile * 7919u + 1);
        zulo::test::within_reference(
            what + GetParam().profile, size_t(quantum_),
            [&] { return e2e::reference_glitches(pattern, quantum_); }, [&] { return play_once(pattern); });
    }
    const int quantum_;

    std::optional<zulo::test::GlitchFigures> play_once(const std::vector<int16_t> &pattern)
    {
        const std::string wav = e2e::file_path(std::string("realtime-") + GetParam().profile + ".wav");
        zulopw_client *c = create("zulo-e2e-realtime-host");
        if (!c) {
            ADD_FAILURE() << "no client";
            return std::nullopt;
        }
        e2e::session().capture_start(wav);
        zulopw_start(c);
        e2e::HostRun run;
        int granted = 0;
        SchedClass during;
        // A spinning realtime host keeps its core (zuloton-pw.h), and a normal
        // thread there waits for the scheduler to move it. The capture's
        // thread that writes the file is one: realtime at the lowest
        // priority, it moves off at once.
        const sched_param lowest{1};
        sched_setscheduler(pid_in(e2e::session().dir() + "/.zulo/capture.pid"), SCHED_FIFO, &lowest);
        on_new_thread([&] {
            granted = zulopw_acquire_realtime(c);
            during = own_class();
            run = e2e::play(c, GetParam().pacing, pattern);
            zulopw_drop_realtime(c);
        });
        e2e::wait_until([&] { return stats_of(c).frames_played >= run.committed; }, 3);
        e2e::sleep_s(0.25);
        e2e::session().capture_stop();
        const zulopw_stats stats = stats_of(c);
        zulopw_stop(c);
        zulopw_destroy(c);
        client_ = nullptr;

        EXPECT_EQ(during.realtime(), granted > 0);
        EXPECT_FALSE(run.refused) << "a get returned null after " << run.committed << " frames";
        EXPECT_EQ(run.committed, pattern.size() / kChannels);
        EXPECT_EQ(stats.frames_played, run.committed);
        const zulo::test::Wav captured = zulo::test::read_wav(wav);
        const zulo::test::CaptureMatch m = zulo::test::match_channels(pattern, captured.samples, captured.channels);
        printf("[realtime host] %-14s priority %d: matched %zu, %s, repeated %zu, altered %zu; host late %llu\n",
               GetParam().profile, granted, m.matched(), m.glitches().text().c_str(), m.repeated(), m.altered(),
               (unsigned long long)stats.host_late);
        EXPECT_TRUE(m.found()) << m.summary();
        EXPECT_EQ(m.repeated(), 0u) << m.summary() << e2e::queue_verdict(pattern, captured.channels);
        EXPECT_EQ(m.altered(), 0u) << m.summary();
        return m.glitches();
    }
};

TEST_P(RealtimeHost, PlaysThePatternBitExact) { plays_within_reference("realtime host "); }

INSTANTIATE_TEST_SUITE_P(Profiles, RealtimeHost, testing::ValuesIn(kPlays),
                         [](const testing::TestParamInfo<PlayCase> &info) { return std::string(info.param.profile); });

// A busy loop of normal priority on every CPU the test may use, while it lives.
class BusyLoops {
public:
    BusyLoops()
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        sched_getaffinity(0, sizeof set, &set);
        for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
            if (CPU_ISSET(cpu, &set))
                loops_.emplace_back([this, cpu] {
                    pin_here(cpu);
                    while (!stop_.load(std::memory_order_relaxed)) {
                    }
                });
    }
    ~BusyLoops()
    {
        stop_ = true;
        for (std::thread &t : loops_)
            t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> loops_;
};

// The same plays at 64 frames with every CPU wanted by a normal busy loop, as
// on a desktop that compiles. The kernel keeps a share of each CPU for normal
// threads and takes it from a realtime thread that never sleeps in one
// stretch of some 50 ms a second; a realtime host must sleep between its
// turns (notif_spice's get does) to play as pw-play plays beside the loops.
class RealtimeHostBesideBusyLoops : public RealtimeHost {
protected:
    RealtimeHostBesideBusyLoops() : RealtimeHost(64) {}
};

TEST_P(RealtimeHostBesideBusyLoops, PlaysAsPwPlayPlays)
{
    BusyLoops loops;
    plays_within_reference("realtime host beside busy loops ");
}

INSTANTIATE_TEST_SUITE_P(Profiles, RealtimeHostBesideBusyLoops, testing::ValuesIn(kPlays),
                         [](const testing::TestParamInfo<PlayCase> &info) { return std::string(info.param.profile); });

// A realtime notif_spice host whose server goes away mid-get: killed (the
// stream falls) or frozen (nothing tells; the get waits its full time). A
// normal thread pinned to the host's core must keep most of it: the get
// spins at most four periods of a wait and then sleeps in short slices.
enum class Fault { kill, freeze };

class RealtimeServerLoss : public e2e::ClientTest, public testing::WithParamInterface<Fault> {
protected:
    static constexpr int kQuantum = 64;
    void SetUp() override
    {
        ClientTest::SetUp();
        use_profile("notif_spice");
        zulo_config->fpc = kQuantum;
        e2e::use_quantum(kQuantum);
    }
    void TearDown() override
    {
        if (frozen_ > 0)
            kill(frozen_, SIGCONT);
        ClientTest::TearDown();
        if (faulted_)
            e2e::session().restart_server();
    }
    void fault()
    {
        faulted_ = true;
        if (GetParam() == Fault::kill) {
            e2e::session().kill_server();
            return;
        }
        frozen_ = pid_in(e2e::session().dir() + "/.zulo/pipewire.pid");
        ASSERT_GT(frozen_, 0);
        ASSERT_EQ(kill(frozen_, SIGSTOP), 0);
    }
    pid_t frozen_ = 0;
    bool faulted_ = false;
};

using zulo::test::clock_ns;
using zulo::test::monotonic_ns;

int64_t thread_cpu_ns(std::thread &t)
{
    clockid_t clock;
    return pthread_getcpuclockid(t.native_handle(), &clock) == 0 ? clock_ns(clock) : -1;
}

TEST_P(RealtimeServerLoss, LeavesItsCoreToANormalThread)
{
    zulopw_client *c = create("zulo-e2e-realtime-loss");
    ASSERT_NE(c, nullptr);
    zulopw_start(c);
    ASSERT_TRUE(e2e::wait_streaming(c));
    const int cpu = first_allowed_cpu();
    const int64_t period_ns = int64_t(kQuantum) * 1000000000 / kRate;

    std::atomic<bool> stop_probe{false}, host_ready{false};
    std::thread probe([&] { // a normal thread that only wants the CPU
        pin_here(cpu);
        for (volatile uint64_t n = 0; !stop_probe.load(std::memory_order_relaxed); n = n + 1) {
        }
    });
    std::atomic<int> granted{0};
    std::atomic<int64_t> host_end_ns{0}, host_end_cpu{0};
    std::thread host([&] {
        pin_here(cpu);
        granted = zulopw_acquire_realtime(c);
        host_ready = true;
        const int32_t frames = c->format->fpc;
        while (void *p = zulopw_get_buffer(c)) {
            memset(p, 0, size_t(frames * c->format->stride));
            zulopw_release_buffer(c, frames);
        }
        host_end_cpu = clock_ns(CLOCK_THREAD_CPUTIME_ID);
        host_end_ns = monotonic_ns();
        zulopw_drop_realtime(c);
    });
    while (!host_ready)
        e2e::sleep_s(0.01);

    // While it plays, the host keeps its core: what the probe still gets.
    e2e::sleep_s(0.3);
    const int64_t play_t0 = monotonic_ns(), play_probe0 = thread_cpu_ns(probe);
    e2e::sleep_s(0.5);
    const double playing_share = double(thread_cpu_ns(probe) - play_probe0) / double(monotonic_ns() - play_t0);

    const int64_t t0 = monotonic_ns(), host_cpu0 = thread_cpu_ns(host), probe_cpu0 = thread_cpu_ns(probe);
    fault();
    const bool ended = e2e::wait_until([&] { return host_end_ns.load() != 0; }, ZULOPW_WAIT_TIMEOUT_MS / 1000.0 + 2);
    if (!ended)
        zulopw_stop(c);
    host.join();
    const int64_t window = host_end_ns - t0;
    const int64_t host_cpu = host_end_cpu - host_cpu0;
    const int64_t probe_cpu = thread_cpu_ns(probe) - probe_cpu0;
    stop_probe = true;
    probe.join();

    if (granted <= 0)
        GTEST_SKIP() << "the system gave the host no realtime priority";
    const int64_t spin_limit = 4 * period_ns;
    printf("[realtime loss] %s on cpu %d: while playing the probe got %.1f %% of the core; the get ended %.3f s "
           "after the fault, the host used %.1f ms of CPU in it, the probe %.1f ms (%.1f %%)\n",
           GetParam() == Fault::kill ? "kill" : "freeze", cpu, 100 * playing_share, window / 1e9, host_cpu / 1e6,
           probe_cpu / 1e6, 100.0 * double(probe_cpu) / double(window));
    EXPECT_TRUE(ended) << "the get did not end by itself";
    // The host: its spin plus a few µs per slice; the probe: the rest, less
    // what other work on a shared machine takes. A killed server is noticed
    // within a few hundred ms (the connection's error), and until then the
    // host may still be answered now and then, which restarts its spin: the
    // bound there only catches a get that keeps the core until its timeout.
    const int64_t noticing_ns = GetParam() == Fault::kill ? 200000000 : 0;
#ifndef ZULO_SANITIZED_BUILD
    // A sanitized build's slices cost many times their plain CPU: there only
    // the probe's share is bounded.
    EXPECT_LE(host_cpu, spin_limit + window / 10 + 20000000 + noticing_ns);
#endif
    EXPECT_GE(probe_cpu, (window - spin_limit) / 2 - 20000000 - noticing_ns);
}

INSTANTIATE_TEST_SUITE_P(Faults, RealtimeServerLoss, testing::Values(Fault::kill, Fault::freeze),
                         [](const testing::TestParamInfo<Fault> &info) {
                             return std::string(info.param == Fault::kill ? "killed" : "frozen");
                         });

} // namespace
