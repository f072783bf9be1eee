// SPDX-License-Identifier: MIT
// The direct path's turn: the cycle that finds no buffer queued tells the
// host, and waits a moment for the host's buffer, so that the stream plays
// it in that same cycle (the stream looks at its queue again after the
// process callback). A host that fills a buffer as soon as the previous one
// was taken instead plays it a whole cycle later.
#include "zulo_internal.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

namespace {

// Sleeps while *word holds `value`, until the CLOCK_MONOTONIC deadline (ns)
// or a wake; may return early, so callers loop.
void sleep_while_equal(int32_t *word, int32_t value, int64_t deadline_ns)
{
    const timespec deadline = zulo::monotonic_timespec(deadline_ns);
    syscall(SYS_futex, word, FUTEX_WAIT_BITSET_PRIVATE, value, &deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void wake_all(int32_t *word) { syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0); }

int32_t load_seq(const int32_t *p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }

} // namespace

void zulo::wake_direct_waiters(zulopw_client *client)
{
    wake_all(&client->direct_turns);
    wake_all(&client->direct_sends);
}

void zulo::direct_sent(zulopw_client *client)
{
    // The wake is a system call: only for a cycle that waits. Both sides are
    // sequentially consistent: either the cycle sees this send, or the send
    // sees the cycle waiting.
    __atomic_fetch_add(&client->direct_sends, 1, __ATOMIC_SEQ_CST);
    if (load_seq(&client->direct_cycle_waiting))
        wake_all(&client->direct_sends);
}

void process_spoofed_loop(void *context)
{
    zulopw_client *client = zulo::client_of(context);
    const int32_t sends = zulo::load_acquire(&client->direct_sends);
    // Sequentially consistent with the host's store of direct_waiting: either
    // the host sees this turn, or this cycle sees the host parked.
    __atomic_fetch_add(&client->direct_turns, 1, __ATOMIC_SEQ_CST);
    if (!load_seq(&client->direct_waiting))
        return; // no host waits for turns: it would come too late for this cycle anyway
    wake_all(&client->direct_turns);
    const int64_t deadline =
        zulo::monotonic_ns() + zulo::host_wait_limit_ns(client, zulo::next_cycle_frames(client));
    __atomic_store_n(&client->direct_cycle_waiting, 1, __ATOMIC_SEQ_CST);
    while (load_seq(&client->direct_sends) == sends) {
        if (zulo::load_relaxed(&client->stopping))
            break;
        if (zulo::monotonic_ns() >= deadline) {
            zulo::count(&client->stats.host_late);
            break;
        }
        sleep_while_equal(&client->direct_sends, sends, deadline);
    }
    __atomic_store_n(&client->direct_cycle_waiting, 0, __ATOMIC_SEQ_CST);
}

int32_t zulopw_wait_sbuf_spoofed_loop(zulopw_client *client, int32_t timeout_ms)
{
    if (!client || !client->format) {
        zulo::say("zulopw_wait_sbuf_spoofed_loop: no client");
        return -1;
    }
    if (timeout_ms < 0) {
        zulo::sayf("zulopw_wait_sbuf_spoofed_loop: timeout %d ms is negative; no wait\n", timeout_ms);
        return -1;
    }
    zulo::WaitGuard guard(client);
    const int64_t deadline =
        zulo::monotonic_ns() + int64_t(timeout_ms < ZULOPW_WAIT_TIMEOUT_MS ? timeout_ms : ZULOPW_WAIT_TIMEOUT_MS) *
                                   1000000;
    __atomic_store_n(&client->direct_waiting, 1, __ATOMIC_SEQ_CST);
    int32_t result = 0;
    for (;;) {
        const int32_t turns = load_seq(&client->direct_turns);
        if (turns != client->direct_seen) {
            client->direct_seen = turns;
            result = 1;
            break;
        }
        if (zulo::load_acquire(&client->stopping)) {
            result = -1;
            break;
        }
        if (zulo::stream_lost(client, "zulopw_wait_sbuf_spoofed_loop", "no turn")) {
            result = -2;
            break;
        }
        const int64_t now = zulo::monotonic_ns();
        if (now >= deadline)
            break;
        // In slices, so that a wake lost to a stop's race is made up soon.
        const int64_t until = deadline - now > zulo::host_wait_slice_ns ? now + zulo::host_wait_slice_ns : deadline;
        sleep_while_equal(&client->direct_turns, turns, until);
    }
    __atomic_store_n(&client->direct_waiting, 0, __ATOMIC_SEQ_CST);
    return result;
}
