// SPDX-License-Identifier: MIT
// The direct path's turn: the cycle that finds no buffer queued tells the
// host, and waits a moment for the host's buffer, so that the stream plays
// it in that same cycle (the stream looks at its queue again after the
// process callback). A host that fills a buffer as soon as the previous one
// was taken instead plays it a whole cycle later.
//
// A buffer sent after its cycle's wait is not queued at once: queued, the
// next cycle would play it without calling the process callback, the host
// would get no turn there, and its next buffer would again be late for the
// cycle after (every other cycle silent on a machine whose wake-ups outlast
// the wait). Held instead, it leaves the next cycle's queue empty: that
// cycle's callback queues it and hands the next turn at once, so the host
// fills a cycle ahead. After a run of prompt sends one cycle plays the held
// buffer without a turn; the next one waits for the host in its own cycle
// again, without a gap.
#include "zulo_events.h"
#include "zulo_internal.h"

#include <linux/futex.h>
#include <sched.h>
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

// Sends within the wait of their turn, in a row, after which a host that
// fills ahead is given its own cycle's turn again (about 23 ms at 64 frames).
constexpr int32_t prompt_sends_to_catch_up = 16;

// The stream's queue takes one producer at a time, and both the host (its
// sends, the buffers it gives back) and the cycle (a held buffer) queue
// into it. The cycle only tries; the host spins for the moment the cycle
// holds it.
bool try_queueing(zulopw_client *client)
{
    int32_t free_ = 0;
    return __atomic_compare_exchange_n(&client->direct_queueing, &free_, 1, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}

void end_queueing(zulopw_client *client) { __atomic_store_n(&client->direct_queueing, 0, __ATOMIC_RELEASE); }

void begin_queueing(zulopw_client *client)
{
    while (!try_queueing(client))
        sched_yield();
}

// Realtime thread: queues the buffer held back from an earlier cycle, if
// any. False when there was none (or the host was queueing: it stays held).
bool queue_held(zulopw_client *client)
{
    if (!__atomic_load_n(&client->direct_late, __ATOMIC_ACQUIRE) || !try_queueing(client))
        return false;
    pw_buffer *held = __atomic_exchange_n(&client->direct_late, nullptr, __ATOMIC_ACQ_REL);
    if (held)
        pw_stream_queue_buffer(client->stream, held);
    end_queueing(client);
    return held != nullptr;
}

// Realtime thread: one more turn, and the wake of a parked host.
void hand_turn(zulopw_client *client)
{
    __atomic_store_n(&client->direct_turn_ns, zulo::monotonic_ns(), __ATOMIC_RELAXED);
    // Sequentially consistent with the host's store of direct_waiting: either
    // the host sees this turn, or the cycle sees the host parked.
    __atomic_fetch_add(&client->direct_turns, 1, __ATOMIC_SEQ_CST);
}

bool turn_driven(const zulopw_client *client)
{
    return zulo::process_kind(client) == zulo::ProcessKind::direct;
}

} // namespace

void zulo::wake_direct_waiters(zulopw_client *client)
{
    wake_all(&client->direct_turns);
    wake_all(&client->direct_sends);
}

void zulo::direct_give_back(zulopw_client *client, pw_buffer *buffer)
{
    begin_queueing(client);
    zulo::queue_empty(client->stream, buffer);
    end_queueing(client);
}

void zulo::direct_send(zulopw_client *client, pw_buffer *buffer)
{
    const int64_t since_turn = zulo::monotonic_ns() - __atomic_load_n(&client->direct_turn_ns, __ATOMIC_RELAXED);
    if (since_turn <= zulo::host_wait_limit_ns(client, zulo::next_cycle_frames(client)))
        __atomic_fetch_add(&client->direct_prompt, 1, __ATOMIC_RELAXED);
    else
        __atomic_store_n(&client->direct_prompt, 0, __ATOMIC_RELAXED);
    // A cycle waiting for this send plays it now. A send that comes as the
    // wait runs out may still miss it: the next cycle then plays it without
    // a turn, and the one after waits for the host again, without a gap.
    const bool in_time = !turn_driven(client) || load_seq(&client->direct_cycle_waiting);
    begin_queueing(client);
    // One buffer is held at most: an earlier one goes first, and the stream
    // plays both in order.
    if (pw_buffer *older = __atomic_exchange_n(&client->direct_late, nullptr, __ATOMIC_ACQ_REL))
        pw_stream_queue_buffer(client->stream, older);
    if (in_time)
        pw_stream_queue_buffer(client->stream, buffer);
    else
        __atomic_store_n(&client->direct_late, buffer, __ATOMIC_RELEASE);
    end_queueing(client);
    // The wake is a system call: only for a cycle that waits. Both sides are
    // sequentially consistent: either the cycle sees this send, or the send
    // sees the cycle waiting.
    __atomic_fetch_add(&client->direct_sends, 1, __ATOMIC_SEQ_CST);
    if (load_seq(&client->direct_cycle_waiting) == 1) // 2: it spins (direct_spin_for_send)
        wake_all(&client->direct_sends);
}

void process_spoofed_loop(void *context)
{
    zulopw_client *client = zulo::client_of(context);
    zulo::DirectCycleWatch watch(client, static_cast<zulopw_process_context *>(context)->stream);
    if (queue_held(client)) {
        // The host missed this buffer's own cycle; it plays now, and the next
        // turn comes at once, so that the host fills ahead instead of being
        // late again. A host that has been prompt for a while gets no turn
        // here: the next cycle waits for it in its own cycle.
        if (__atomic_load_n(&client->direct_prompt, __ATOMIC_RELAXED) >= prompt_sends_to_catch_up) {
            __atomic_store_n(&client->direct_prompt, 0, __ATOMIC_RELAXED);
            return;
        }
        hand_turn(client);
        if (load_seq(&client->direct_waiting))
            wake_all(&client->direct_turns);
        return;
    }
    const int32_t sends = zulo::load_acquire(&client->direct_sends);
    hand_turn(client);
    if (!load_seq(&client->direct_waiting))
        return; // no host waits for turns: its buffer plays in the next cycle
    wake_all(&client->direct_turns);
    // The graph cycle's one deadline, shared with the cycle's other calls.
    zulo::begin_cycle_waits(client, zulo::next_cycle_frames(client));
    const int64_t deadline = zulo::wait_deadline(client);
    zulo::end_cycle_waits();
    __atomic_store_n(&client->direct_cycle_waiting, 1, __ATOMIC_SEQ_CST);
    zulo::direct_spin_for_send(client, sends, deadline);
    while (load_seq(&client->direct_sends) == sends) {
        if (zulo::load_relaxed(&client->stopping))
            break;
        if (zulo::monotonic_ns() >= deadline) {
            zulo::count(&client->stats.host_late);
            zulo::rt_event(zulo::RtCondition::host_late, 0);
            break;
        }
        sleep_while_equal(&client->direct_sends, sends, deadline);
    }
    __atomic_store_n(&client->direct_cycle_waiting, 0, __ATOMIC_SEQ_CST);
    // A send between the turn and the wait's start was held: it is in time.
    queue_held(client);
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
