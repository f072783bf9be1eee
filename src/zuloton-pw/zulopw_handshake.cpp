// SPDX-License-Identifier: MIT
// Host-side operations and notify callbacks of the handshake profiles
// (notif_callback, notif_spice, signal_spice).
//
// The host holds the client's lock from a get to its send; the realtime side
// takes it in the process callback, waiting a quarter period at most. Under
// notif_spice and signal_spice the flag buffer_ready orders the turns: a send
// sets it (release), the notify callback clears it (release), and each side
// reads it with acquire.
#include "zulo_events.h"
#include "zulo_internal.h"

#include <cerrno>
#include <cstring>

namespace {

// Sleeps on buffer_signal (lock held) until a CLOCK_MONOTONIC deadline.
void wait_signal_until(pthread_mutex_t *lock, int64_t deadline_ns)
{
    const timespec deadline = zulo::monotonic_timespec(deadline_ns);
    pthread_cond_clockwait(zulo::objects.buffer_signal, lock, CLOCK_MONOTONIC, &deadline);
}

// Why a host's wait for the realtime side ended without an answer, printed.
void *give_up(zulopw_client *client, bool timed_out)
{
    if (zulo::load_acquire(&client->stopping))
        return nullptr; // a stop or destroy released us; nothing to report
    if (!zulo::stream_lost(client, "zulopw_get_buffer", "no write position") && timed_out)
        zulo::sayf("zulopw_get_buffer: no cycle answered for %d ms; no write position\n", ZULOPW_WAIT_TIMEOUT_MS);
    return nullptr;
}

// With the lock held: when the room behind the pending bytes runs short,
// they move to the front. This is the only move of pending audio, on the
// host's thread and only as often as the allocation fills.
void make_room(zulopw_client *client, uint32_t room)
{
    const uint64_t from = uint32_t(client->pending_at), pending = uint32_t(client->write_pos);
    if (client->pending_at <= 0 || client->write_pos < 0 || from + pending > client->alloc_size ||
        from + pending + room <= client->alloc_size)
        return;
    memmove(client->sbuf, client->sbuf + from, pending);
    client->pending_at = 0;
}

// With the lock held: the write position behind the pending bytes, or null
// (lock released) when they leave no write room before the end of the
// allocation.
void *position_or_refuse(zulopw_client *client)
{
    const uint32_t room = zulo::room_bytes(client);
    make_room(client, room);
    const uint64_t at = uint64_t(uint32_t(client->pending_at)) + uint32_t(client->write_pos);
    if (client->write_pos < 0 || client->pending_at < 0 || at + room > client->alloc_size) {
        zulo::count(&client->stats.clamped);
        zulo::defer_printf(zulo::Lane::client_lock, client,
                           "zulopw_get_buffer: %d bytes pending leave no room for a block; no write position\n",
                           client->write_pos);
        pthread_mutex_unlock(&client->lock);
        return nullptr;
    }
    zulo::open_position(client, zulo::open_locked);
    return client->sbuf + at;
}

// A get's lock_for_host that failed: null, with a line unless a stop or
// destroy ended the wait.
void *no_lock(zulopw_client *client, int rc)
{
    if (rc == ECANCELED)
        return give_up(client, false);
    zulo::sayf("zulopw_get_buffer: the client's lock stayed taken for %d ms; no write position\n",
               ZULOPW_WAIT_TIMEOUT_MS);
    return nullptr;
}

void *lock_and_position(zulopw_client *client)
{
    const int rc = zulo::lock_for_host(client, true);
    return rc == 0 ? position_or_refuse(client) : no_lock(client, rc);
}

// The common part of the three sends (lock held): false, with a line, when
// no get is open or the count is negative; true once the frames are added.
bool commit(zulopw_client *client, int32_t frames)
{
    if (frames < 0) {
        zulo::defer_printf(zulo::Lane::client_lock, client,
                           "zulopw_release_buffer: negative frame count %d; nothing committed\n", frames);
        return false;
    }
    const int32_t stride = client->format->stride;
    const uint32_t room_frames = zulo::room_bytes(client) / uint32_t(stride);
    if (uint32_t(frames) > room_frames) {
        zulo::count(&client->stats.clamped);
        zulo::defer_printf(zulo::Lane::client_lock, client,
                           "zulopw_release_buffer: %d frames exceed the write room of %u frames; clamped\n", frames,
                           room_frames);
        frames = int32_t(room_frames);
    }
    // A release store: the notify callbacks look at the pending bytes without the lock.
    zulo::store_release(&client->write_pos, client->write_pos + frames * stride);
    zulo::cap_handshake(client);
    // Beyond what the next cycle takes and a block more: on the design's
    // cycle of fpc frames the fixed figure, on a longer one as much beyond it.
    const uint64_t demand = uint64_t(zulo::next_cycle_frames(client)) * uint32_t(stride);
    if (client->write_pos > 0 && uint64_t(client->write_pos) > zulo::pending_warn_limit(client, demand, HANDOFF_WARN_BYTES)) {
        zulo::count(&client->stats.extreme_underruns);
        zulo::rt_event(zulo::RtCondition::too_much_pending, client->write_pos / stride);
        zulo::defer_puts(zulo::Lane::client_lock, client, "EXTREME BUFFER UNDERRUN DETECTED");
    }
    return true;
}

bool get_allowed(zulopw_client *client, const zulo::WaitGuard &guard)
{
    if (guard.destroying() || !client->format || !client->sbuf) {
        zulo::say("zulopw_get_buffer: no client");
        return false;
    }
    if (zulo::stream_lost(client, "zulopw_get_buffer", "no write position"))
        return false;
    // A second get before the send would wait forever for a lock its own
    // thread holds.
    if (zulo::load_acquire(&client->get_open)) {
        zulo::say("zulopw_get_buffer: the last write position was not released; call zulopw_release_buffer first");
        return false;
    }
    return true;
}

void *no_client()
{
    zulo::say("zulopw_get_buffer: no client");
    return nullptr;
}

int32_t no_client_send()
{
    zulo::say("zulopw_release_buffer: no client");
    return -1;
}

} // namespace

bool zulo::wait_abandoned(const zulopw_client *client)
{
    return zulo::load_relaxed(&client->stopping) || zulo::load_relaxed(&client->stream_lost) || zulo::paused(client);
}

bool zulo::stream_lost(zulopw_client *client, const char *who, const char *what, std::optional<Lane> deferred)
{
    if (!zulo::load_acquire(&client->stream_lost))
        return false;
    if (__atomic_exchange_n(&client->lost_reported, 1, __ATOMIC_RELAXED) != 0)
        return true;
    if (deferred)
        zulo::defer_printf(*deferred, client, "%s: the stream is not streaming any more; %s\n", who,
                           what);
    else
        zulo::sayf("%s: the stream is not streaming any more; %s\n", who, what);
    return true;
}

void *zulopw_get_sbuf_notif_callback(zulopw_client *client)
{
    if (!client)
        return no_client();
    zulo::WaitGuard guard(client);
    if (!get_allowed(client, guard))
        return nullptr;
    return lock_and_position(client);
}

void *zulopw_get_sbuf_notif_spice(zulopw_client *client)
{
    if (!client)
        return no_client();
    zulo::WaitGuard guard(client);
    if (!get_allowed(client, guard))
        return nullptr;
    // A tight loop: the flag, then stop and stream loss, with a look at the
    // clock every 1024 turns; past a few periods it sleeps (spin_pause).
    if (zulo::load_acquire(zulo::objects.buffer_ready) != 0)
        zulo::nap_before_turn(client);
    int64_t started = 0;
    for (uint32_t turn = 0; zulo::load_acquire(zulo::objects.buffer_ready) != 0; turn++) {
        if (zulo::wait_abandoned(client))
            return give_up(client, false);
        if ((turn & 1023) == 0) {
            const int64_t now = zulo::monotonic_ns();
            if (!started)
                started = now;
            else if (now - started >= zulo::host_wait_ns)
                return give_up(client, true);
            zulo::spin_pause(client, now - started, now);
        }
    }
    return lock_and_position(client);
}

void *zulopw_get_sbuf_signal_spice(zulopw_client *client)
{
    if (!client)
        return no_client();
    zulo::WaitGuard guard(client);
    if (!get_allowed(client, guard))
        return nullptr;
    const int rc = zulo::lock_for_host(client, true);
    if (rc != 0)
        return no_lock(client, rc);
    const int64_t deadline = zulo::monotonic_ns() + zulo::host_wait_ns;
    while (zulo::load_acquire(zulo::objects.buffer_ready) != 0) {
        const int64_t now = zulo::monotonic_ns();
        if (zulo::wait_abandoned(client) || now >= deadline) {
            pthread_mutex_unlock(&client->lock);
            return give_up(client, now >= deadline);
        }
        const int64_t slice_end = now + zulo::host_wait_slice_ns;
        wait_signal_until(&client->lock, slice_end < deadline ? slice_end : deadline);
    }
    return position_or_refuse(client);
}

namespace {

// How a send hands the turn to the realtime side, with the lock held.
enum class Handover { none, flag, flag_and_signal };

// The pending audio falls short of what the next cycle will take.
bool short_of_demand(const zulopw_client *client, uint32_t frames)
{
    return zulo::pending_bytes(client) < frames * uint32_t(client->format->stride);
}

// The three sends: close the open get, commit its frames, hand over, let go
// of the lock. Nothing is committed or handed over for a refused count, a
// client being destroyed or a lost stream. A send that leaves the pending
// audio short of the next cycle's demand keeps the host's turn (the flag
// stays clear, the next get returns at once), so that one turn can bring
// more than one block; a send of 0 frames hands over all the same: the host
// has nothing more for now.
int32_t send(zulopw_client *client, int32_t frames, Handover handover)
{
    if (!client)
        return no_client_send();
    zulo::WaitGuard guard(client);
    if (!client->format)
        return no_client_send();
    // Only a send after a get that returned a position holds the lock.
    const int32_t was = zulo::close_position(client, zulo::open_locked);
    if (!was) {
        zulo::say("zulopw_release_buffer: no write position is open; call zulopw_get_buffer first");
        return -1;
    }
    bool ok = false;
    if (was & zulo::open_abandoned)
        zulo::defer_puts(zulo::Lane::client_lock, client,
                         "zulopw_release_buffer: the client was destroyed meanwhile; the block is dropped, its "
                         "buffers freed");
    else if (guard.destroying())
        zulo::defer_puts(zulo::Lane::client_lock, client,
                         "zulopw_release_buffer: the client is being destroyed; the block is dropped");
    else if (!zulo::stream_lost(client, "zulopw_release_buffer", "the block is dropped", zulo::Lane::client_lock))
        ok = commit(client, frames);
    const bool turn_over = ok && (frames == 0 || !short_of_demand(client, zulo::next_cycle_frames(client)));
    if (turn_over && handover != Handover::none) {
        zulo::store_release(zulo::objects.buffer_ready, 1);
        if (handover == Handover::flag_and_signal) {
            pthread_cond_signal(zulo::objects.buffer_signal);
            zulo::wake_flag_sleepers(zulo::objects.buffer_ready);
        }
    }
    pthread_mutex_unlock(&client->lock);
    if (was & zulo::open_abandoned)
        zulo::release_remains(client, guard);
    return ok ? 0 : -1;
}

} // namespace

int32_t zulopw_send_sbuf_notif_callback(zulopw_client *client, int32_t frames)
{
    return send(client, frames, Handover::none);
}

int32_t zulopw_send_sbuf_notif_spice(zulopw_client *client, int32_t frames)
{
    return send(client, frames, Handover::flag);
}

int32_t zulopw_send_sbuf_signal_spice(zulopw_client *client, int32_t frames)
{
    return send(client, frames, Handover::flag_and_signal);
}

namespace {

// A lock-step wait that ended without the host: counted, and an event.
void note_host_late(zulopw_client *client)
{
    zulo::count(&client->stats.host_late);
    zulo::rt_event(zulo::RtCondition::host_late, zulo::pending_bytes(client) / uint32_t(client->format->stride));
}

} // namespace

// Realtime thread. The host's turn comes when the pending audio falls short
// of what the next cycle will take: then the callback clears the flag and
// spins until the send that ends the turn, until the cycle's deadline at
// most (a quarter of the graph's cycle or of the period, whichever is
// shorter, from the cycle's start: a late host does not hold up the graph,
// and the lock-step resumes with its next send). A cycle that leaves a cycle's worth pending hands no turn.
// With the graph at the client's rate and fpc and a host that sends fpc
// frames, that is one turn of one block per cycle.
void callback_notif_spice(void *data)
{
    auto *client = static_cast<zulopw_client *>(data);
    zulo::WaitGuard guard(client);
    const uint32_t frames = zulo::next_cycle_frames(client);
    if (!short_of_demand(client, frames))
        return;
    zulo::note_turn_handed();
    zulo::store_release(zulo::objects.buffer_ready, 0);
    const int64_t deadline = zulo::wait_deadline(client);
    for (uint32_t turn = 1; zulo::load_acquire(zulo::objects.buffer_ready) == 0; turn++) {
        if (zulo::load_relaxed(&client->stopping))
            return;
        if ((turn & 63) == 0 && zulo::monotonic_ns() >= deadline) {
            note_host_late(client);
            return;
        }
    }
}

// Realtime thread. The same turn as callback_notif_spice, sleeping. The flag
// is cleared under the lock, so that a host between its look at the flag and
// its wait cannot miss the signal; a host that keeps the lock past the limit
// is late. The sleep is on the flag itself: a condition wait would retake the
// lock on its way out, for as long as a host between get and send holds it.
void callback_signal_spice(void *data)
{
    auto *client = static_cast<zulopw_client *>(data);
    zulo::WaitGuard guard(client);
    const uint32_t frames = zulo::next_cycle_frames(client);
    const int64_t deadline = zulo::wait_deadline(client);
    if (zulo::lock_until(&client->lock, deadline) != 0) {
        note_host_late(client);
        return;
    }
    if (!short_of_demand(client, frames)) {
        pthread_mutex_unlock(&client->lock);
        return;
    }
    zulo::store_release(zulo::objects.buffer_ready, 0);
    pthread_mutex_unlock(&client->lock);
    // Signalled once the lock is free: a host woken under it would wake only
    // to sleep again on the lock (two more system calls on each side). A host
    // that looked at the flag under the lock is in its wait by now.
    pthread_cond_signal(zulo::objects.buffer_signal);
    while (zulo::load_acquire(zulo::objects.buffer_ready) == 0 && !zulo::load_relaxed(&client->stopping)) {
        if (zulo::monotonic_ns() >= deadline) {
            note_host_late(client);
            break;
        }
        zulo::sleep_while_zero(zulo::objects.buffer_ready, deadline);
    }
}
