// SPDX-License-Identifier: MIT
// Host-side operations and notify callbacks of the handshake profiles
// (notif_callback, notif_spice, signal_spice).
//
// The host holds the client's lock from a get to its send; the realtime side
// takes it in the process callback. Under notif_spice and signal_spice the
// flag buffer_ready orders the turns: a send sets it (release), the notify
// callback clears it (release), and each side reads it with acquire.
#include "zulo_internal.h"

#include <cerrno>

int32_t buffer_ready = 0;
pthread_cond_t buffer_signal = PTHREAD_COND_INITIALIZER;

namespace {

constexpr int64_t host_wait_ns = int64_t(ZULOPW_WAIT_TIMEOUT_MS) * 1000000;
// A signal_spice host re-checks stop and stream loss at least this often.
constexpr int64_t host_wait_slice_ns = 50 * 1000000;

// Sleeps on buffer_signal (lock held) for at most ns; ETIMEDOUT when it ran out.
int wait_signal_for(pthread_mutex_t *lock, int64_t ns)
{
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline); // buffer_signal uses the default clock
    int64_t t = deadline.tv_nsec + ns;
    deadline.tv_sec += time_t(t / 1000000000);
    deadline.tv_nsec = long(t % 1000000000);
    return pthread_cond_timedwait(&buffer_signal, lock, &deadline);
}

// Why a host's wait for the realtime side ended without an answer, printed.
void *give_up(const zulopw_client *client, bool timed_out)
{
    if (zulo::load_acquire(&client->stopping))
        return nullptr; // a stop or destroy released us; nothing to report
    if (timed_out)
        printf("zulopw_get_buffer: no cycle answered for %d ms; no write position\n", ZULOPW_WAIT_TIMEOUT_MS);
    else
        puts("zulopw_get_buffer: the stream is not streaming any more; no write position");
    return nullptr;
}

// With the lock held: the write position, or null (lock released) when the
// pending bytes leave no write room before the end of the allocation.
void *position_or_refuse(zulopw_client *client)
{
    const uint64_t end = uint64_t(uint32_t(client->write_pos)) + zulo::room_bytes(client);
    if (client->write_pos < 0 || end > client->alloc_size) {
        zulo::count(&client->stats.clamped);
        printf("zulopw_get_buffer: %d bytes pending leave no room for a block; no write position\n",
               client->write_pos);
        pthread_mutex_unlock(&client->lock);
        return nullptr;
    }
    zulo::store_release(&client->get_open, 1);
    return client->sbuf + client->write_pos;
}

// The common part of the three sends (lock held): false, with a line, when
// no get is open or the count is negative; true once the frames are added.
bool commit(zulopw_client *client, int32_t frames)
{
    if (frames < 0) {
        printf("zulopw_release_buffer: negative frame count %d; nothing committed\n", frames);
        return false;
    }
    const int32_t stride = client->format->stride;
    const uint32_t room_frames = zulo::room_bytes(client) / uint32_t(stride);
    if (uint32_t(frames) > room_frames) {
        zulo::count(&client->stats.clamped);
        printf("zulopw_release_buffer: %d frames exceed the write room of %u frames; clamped\n", frames, room_frames);
        frames = int32_t(room_frames);
    }
    client->write_pos += frames * stride;
    if (client->write_pos > HANDOFF_WARN_BYTES) {
        zulo::count(&client->stats.extreme_underruns);
        puts("EXTREME BUFFER UNDERRUN DETECTED");
    }
    return true;
}

// A send must follow a get that returned a position; only then is the lock ours.
bool send_allowed(zulopw_client *client, const zulo::WaitGuard &guard)
{
    if (guard.destroying() || !client->format) {
        puts("zulopw_release_buffer: no client");
        return false;
    }
    if (!zulo::load_acquire(&client->get_open)) {
        puts("zulopw_release_buffer: no write position is open; call zulopw_get_buffer first");
        return false;
    }
    zulo::store_release(&client->get_open, 0);
    return true;
}

bool get_allowed(const zulopw_client *client, const zulo::WaitGuard &guard)
{
    if (guard.destroying() || !client->format || !client->sbuf) {
        puts("zulopw_get_buffer: no client");
        return false;
    }
    // A second get before the send would wait forever for a lock its own
    // thread holds.
    if (zulo::load_acquire(&client->get_open)) {
        puts("zulopw_get_buffer: the last write position was not released; call zulopw_release_buffer first");
        return false;
    }
    return true;
}

void *no_client()
{
    puts("zulopw_get_buffer: no client");
    return nullptr;
}

int32_t no_client_send()
{
    puts("zulopw_release_buffer: no client");
    return -1;
}

} // namespace

bool zulo::wait_abandoned(const zulopw_client *client)
{
    return zulo::load_relaxed(&client->stopping) || zulo::load_relaxed(&client->stream_lost);
}

void *zulopw_get_sbuf_notif_callback(zulopw_client *client)
{
    if (!client)
        return no_client();
    zulo::WaitGuard guard(client);
    if (!get_allowed(client, guard))
        return nullptr;
    pthread_mutex_lock(&client->lock);
    return position_or_refuse(client);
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
    int64_t started = 0;
    for (uint32_t turn = 0; zulo::load_acquire(&buffer_ready) != 0; turn++) {
        if (zulo::wait_abandoned(client))
            return give_up(client, false);
        if ((turn & 1023) == 0) {
            const int64_t now = zulo::monotonic_ns();
            if (!started)
                started = now;
            else if (now - started >= host_wait_ns)
                return give_up(client, true);
            zulo::spin_pause(client, now - started, now);
        }
    }
    pthread_mutex_lock(&client->lock);
    return position_or_refuse(client);
}

void *zulopw_get_sbuf_signal_spice(zulopw_client *client)
{
    if (!client)
        return no_client();
    zulo::WaitGuard guard(client);
    if (!get_allowed(client, guard))
        return nullptr;
    pthread_mutex_lock(&client->lock);
    const int64_t deadline = zulo::monotonic_ns() + host_wait_ns;
    while (zulo::load_acquire(&buffer_ready) != 0) {
        const int64_t left = deadline - zulo::monotonic_ns();
        if (zulo::wait_abandoned(client) || left <= 0) {
            pthread_mutex_unlock(&client->lock);
            return give_up(client, left <= 0);
        }
        wait_signal_for(&client->lock, left < host_wait_slice_ns ? left : host_wait_slice_ns);
    }
    return position_or_refuse(client);
}

namespace {

// How a send hands the turn to the realtime side, with the lock held.
enum class Handover { none, flag, flag_and_signal };

// The three sends: commit the frames of the open get, hand over, let go of
// the lock. Nothing is handed over for a refused count.
int32_t send(zulopw_client *client, int32_t frames, Handover handover)
{
    if (!client)
        return no_client_send();
    zulo::WaitGuard guard(client);
    if (!send_allowed(client, guard))
        return -1;
    const bool ok = commit(client, frames);
    if (ok && handover != Handover::none) {
        zulo::store_release(&buffer_ready, 1);
        if (handover == Handover::flag_and_signal)
            pthread_cond_signal(&buffer_signal);
    }
    pthread_mutex_unlock(&client->lock);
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

// Realtime thread. Answers the last block, then spins until the host's next
// send, for at most a quarter of a period: a late host does not hold up the
// graph, and the lock-step resumes with its next send.
void callback_notif_spice(void *data)
{
    auto *client = static_cast<zulopw_client *>(data);
    zulo::WaitGuard guard(client);
    zulo::store_release(&buffer_ready, 0);
    const int64_t deadline = zulo::monotonic_ns() + zulo::host_wait_limit_ns(client);
    for (uint32_t turn = 1; zulo::load_acquire(&buffer_ready) == 0; turn++) {
        if (zulo::load_relaxed(&client->stopping))
            return;
        if ((turn & 63) == 0 && zulo::monotonic_ns() >= deadline) {
            zulo::count(&client->stats.host_late);
            return;
        }
    }
}

// Realtime thread. The same turn as callback_notif_spice, sleeping.
void callback_signal_spice(void *data)
{
    auto *client = static_cast<zulopw_client *>(data);
    zulo::WaitGuard guard(client);
    pthread_mutex_lock(&client->lock);
    zulo::store_release(&buffer_ready, 0);
    pthread_cond_signal(&buffer_signal);
    const int64_t deadline = zulo::monotonic_ns() + zulo::host_wait_limit_ns(client);
    while (zulo::load_acquire(&buffer_ready) == 0 && !zulo::load_relaxed(&client->stopping)) {
        const int64_t left = deadline - zulo::monotonic_ns();
        if (left <= 0 || wait_signal_for(&client->lock, left) == ETIMEDOUT) {
            if (zulo::load_acquire(&buffer_ready) == 0)
                zulo::count(&client->stats.host_late);
            break;
        }
    }
    pthread_mutex_unlock(&client->lock);
}
