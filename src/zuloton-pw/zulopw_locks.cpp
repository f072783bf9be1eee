// SPDX-License-Identifier: MIT
// The client's lock and the lock-step flag's sleep: every wait here is
// bounded on the monotonic clock, so a step of the system time changes none.
#include "zulo_internal.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace zulo {

timespec monotonic_timespec(int64_t ns)
{
    return timespec{time_t(ns / 1000000000), long(ns % 1000000000)};
}

void init_client_lock(pthread_mutex_t *lock)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Error-checking, so that a stop or start between a get and its send on
    // the same thread can tell (see release_own_open_get).
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    // A host preempted while it holds the lock runs at the waiting realtime
    // thread's priority until it lets go.
    pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
    pthread_mutex_init(lock, &attr);
    pthread_mutexattr_destroy(&attr);
}

namespace {

int clock_lock(pthread_mutex_t *lock, const timespec &deadline)
{
#if defined(__SANITIZE_THREAD__)
    // The race detector does not intercept pthread_mutex_clocklock: it is
    // told of the lock by hand.
    __tsan_mutex_pre_lock(lock, __tsan_mutex_try_lock);
    const int rc = pthread_mutex_clocklock(lock, CLOCK_MONOTONIC, &deadline);
    __tsan_mutex_post_lock(lock, __tsan_mutex_try_lock | (rc ? __tsan_mutex_try_lock_failed : 0), 0);
    return rc;
#else
    return pthread_mutex_clocklock(lock, CLOCK_MONOTONIC, &deadline);
#endif
}

// Kernels before 5.14 have no FUTEX_LOCK_PI2, the timed wait on
// CLOCK_MONOTONIC for a priority-inheriting lock: pthread_mutex_clocklock
// then fails (EINVAL) whenever another thread holds the lock. The wait
// becomes tries until the same deadline, with short sleeps between them
// (never past the deadline), so that a holder on the same core can run and
// let go; the holder is not raised meanwhile, but the bound holds.
int try_until(pthread_mutex_t *lock, int64_t deadline_ns, int64_t pause_ns)
{
    for (;;) {
        const int rc = pthread_mutex_trylock(lock);
        if (rc != EBUSY)
            return rc;
        const int64_t left = deadline_ns - monotonic_ns();
        if (left <= 0)
            return ETIMEDOUT;
        const timespec pause{0, long(left < pause_ns ? left : pause_ns)};
        nanosleep(&pause, nullptr);
    }
}

// Tries the lock without a system call until spin_ns from now or the
// deadline, whichever comes first: true once it is held. The clock is read
// every 32 tries.
bool spin_lock(pthread_mutex_t *lock, int64_t deadline_ns, int64_t spin_ns)
{
    int64_t until = 0;
    for (uint32_t turn = 0;; turn++) {
        const int rc = pthread_mutex_trylock(lock);
        if (rc != EBUSY)
            return rc == 0; // anything but a holder: the timed lock says what
        if ((turn & 31) == 0) {
            const int64_t now = monotonic_ns();
            if (!until)
                until = now + spin_ns < deadline_ns ? now + spin_ns : deadline_ns;
            if (now >= until)
                return false;
        }
        cpu_relax();
    }
}

} // namespace

int lock_until(pthread_mutex_t *lock, int64_t deadline_ns, int64_t pause_ns, int64_t spin_ns)
{
    if (spin_ns > 0 && spin_lock(lock, deadline_ns, spin_ns))
        return 0;
    const int rc = clock_lock(lock, monotonic_timespec(deadline_ns));
    if (rc == 0 || rc == ETIMEDOUT || rc == EDEADLK)
        return rc;
    return try_until(lock, deadline_ns, pause_ns);
}

int lock_for_host(zulopw_client *client, bool give_up_on_stop)
{
    const int64_t deadline = monotonic_ns() + host_wait_ns;
    for (;;) {
        const int64_t now = monotonic_ns();
        const int rc = lock_until(&client->lock, now + host_wait_slice_ns < deadline ? now + host_wait_slice_ns : deadline,
                                  host_lock_pause_ns, host_lock_spin_ns);
        if (rc == 0 || rc == EDEADLK)
            return rc;
        if (give_up_on_stop && wait_abandoned(client))
            return ECANCELED;
        if (monotonic_ns() >= deadline)
            return ETIMEDOUT;
    }
}

void sleep_while_zero(int32_t *flag, int64_t deadline_ns)
{
    // FUTEX_WAIT_BITSET takes an absolute time on CLOCK_MONOTONIC, and
    // returns at once when the flag is no longer 0.
    const timespec deadline = monotonic_timespec(deadline_ns);
    syscall(SYS_futex, flag, FUTEX_WAIT_BITSET_PRIVATE, 0, &deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void wake_flag_sleepers(int32_t *flag)
{
    syscall(SYS_futex, flag, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

} // namespace zulo
