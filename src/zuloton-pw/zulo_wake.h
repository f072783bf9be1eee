// SPDX-License-Identifier: MIT
// A wake-up word for one library thread that sleeps until work is due (the
// line writer, the event thread). Producers, the realtime thread among them,
// bump the word after they published their work and wake the sleeper only
// while it sleeps on the word: no lock, no allocation, one futex call at
// most (none while the thread is awake). The sleeper wakes for work, or at
// a deadline it chose (a count owed at the end of its interval), never
// periodically.
#pragma once

#include <cstdint>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zulo {

class WakeWord {
public:
    // The word before a pass over the work: wait() returns at once when a
    // producer bumped it since.
    uint32_t seen() const { return __atomic_load_n(&word_, __ATOMIC_ACQUIRE); }

    // Any thread. Sequentially consistent with the sleeper's flag: either
    // the sleeper sees the new word, or this sees it asleep and wakes it.
    void notify()
    {
        __atomic_fetch_add(&word_, 1, __ATOMIC_SEQ_CST);
        if (__atomic_load_n(&sleeping_, __ATOMIC_SEQ_CST))
            futex_wake();
    }
    // A host thread that needs the sleeper now (a flush, the exit): wakes it
    // from wait_quietly() too.
    void notify_always()
    {
        __atomic_fetch_add(&word_, 1, __ATOMIC_SEQ_CST);
        futex_wake();
    }

    // Sleeper: until a notify after `seen`, or deadline_ns on CLOCK_MONOTONIC
    // (0: none). May return early; callers look at their work again.
    void wait(uint32_t seen, int64_t deadline_ns)
    {
        __atomic_store_n(&sleeping_, 1, __ATOMIC_SEQ_CST);
        if (__atomic_load_n(&word_, __ATOMIC_SEQ_CST) == seen)
            futex_wait(seen, deadline_ns);
        __atomic_store_n(&sleeping_, 0, __ATOMIC_SEQ_CST);
    }
    // The interrupts so far, before a wait that wait_quietly follows.
    uint32_t interrupts() const { return __atomic_load_n(&urgent_, __ATOMIC_ACQUIRE); }
    bool interrupted_since(uint32_t urgent) const { return interrupts() != urgent; }
    // Sleeper: until deadline_ns or an interrupt after `urgent` (from
    // interrupts()), whatever producers do meanwhile (they do not wake it):
    // gathers the lines of a burst into one pass.
    void wait_quietly(uint32_t urgent, int64_t deadline_ns)
    {
        while (__atomic_load_n(&urgent_, __ATOMIC_ACQUIRE) == urgent && now_ns() < deadline_ns) {
            const timespec until{time_t(deadline_ns / 1000000000), long(deadline_ns % 1000000000)};
            syscall(SYS_futex, &urgent_, FUTEX_WAIT_BITSET_PRIVATE, urgent, &until, nullptr, FUTEX_BITSET_MATCH_ANY);
        }
    }
    // Ends a wait_quietly (and a wait) at once.
    void interrupt()
    {
        __atomic_fetch_add(&urgent_, 1, __ATOMIC_SEQ_CST);
        syscall(SYS_futex, &urgent_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
        notify_always();
    }

    static int64_t now_ns()
    {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }

private:
    void futex_wake() { syscall(SYS_futex, &word_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0); }
    void futex_wait(uint32_t seen, int64_t deadline_ns)
    {
        // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC time; it
        // returns at once when the word no longer holds `seen`.
        const timespec until{time_t(deadline_ns / 1000000000), long(deadline_ns % 1000000000)};
        syscall(SYS_futex, &word_, FUTEX_WAIT_BITSET_PRIVATE, seen, deadline_ns > 0 ? &until : nullptr, nullptr,
                FUTEX_BITSET_MATCH_ANY);
    }

    uint32_t word_ = 0;
    uint32_t sleeping_ = 0;
    uint32_t urgent_ = 0;
};

} // namespace zulo
