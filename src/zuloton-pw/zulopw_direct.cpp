// SPDX-License-Identifier: MIT
// The direct path (the host writes straight into a stream buffer) and the
// stable profile's operations.
#include "zulo_internal.h"

#include <cerrno>
#include <climits>

namespace {

uint32_t room_frames(const spa_data &data, int32_t stride)
{
    return stride > 0 ? data.maxsize / uint32_t(stride) : 0;
}

// A reconnection replaces the stream, and forgets the held buffer, on the
// thread loop: the direct path uses them with the loop's lock held.
class StreamLock {
public:
    explicit StreamLock(zulopw_client *client) : loop_(client->loop)
    {
        if (loop_)
            pw_thread_loop_lock(loop_);
    }
    ~StreamLock()
    {
        if (loop_)
            pw_thread_loop_unlock(loop_);
    }
    StreamLock(const StreamLock &) = delete;
    StreamLock &operator=(const StreamLock &) = delete;

private:
    pw_thread_loop *loop_;
};

// Queues the held buffer with frames frames, clamped to its room. Loop's lock held.
int32_t queue_held(zulopw_client *client, uint32_t frames)
{
    pw_buffer *b = client->held_buffer;
    spa_data &d = b->buffer->datas[0];
    const int32_t stride = client->format->stride;
    const uint32_t room = room_frames(d, stride);
    if (frames > room) {
        zulo::defer_printf(zulo::Lane::loop_lock, client,
                           "zulopw_send_sbuf_spoofed_loop: %u frames exceed the buffer's %u; clamped\n", frames, room);
        frames = room;
    }
    d.chunk->offset = 0;
    d.chunk->stride = stride;
    d.chunk->size = frames * uint32_t(stride);
    // Cleared before queueing: the buffer is the stream's again, and a second
    // send must not queue it twice.
    client->held_buffer = nullptr;
    client->direct_held_stream = nullptr;
    zulo::direct_note_send(client, b, frames);
    zulo::direct_send(client, b);
    return 0;
}

} // namespace

void *zulopw_get_sbuf_spoofed_loop(zulopw_client *client, uint32_t frames)
{
    if (!client) {
        zulo::defer_puts(zulo::Lane::loop_lock, client, "zulopw_get_sbuf_spoofed_loop: no client or no stream");
        return nullptr;
    }
    // Counted inside: a destroy from another thread keeps the loop, the
    // stream and the buffer this get hands out until the host's send.
    zulo::WaitGuard guard(client);
    if (guard.destroying() || !client->format) {
        zulo::defer_puts(zulo::Lane::loop_lock, client, "zulopw_get_sbuf_spoofed_loop: no client or no stream");
        return nullptr;
    }
    StreamLock locked(client);
    if (client->held_buffer) {
        // One slot: a buffer got and never sent goes back empty rather than
        // leaking out of the stream's pool.
        zulo::defer_puts(zulo::Lane::loop_lock, client,
                         "zulopw_get_sbuf_spoofed_loop: the held buffer was never sent; it goes back empty");
        zulo::direct_let_go(client);
        zulo::close_position(client, zulo::open_direct);
    }
    if (zulo::stream_lost(client, "zulopw_get_sbuf_spoofed_loop", "no buffer", zulo::Lane::loop_lock))
        return nullptr;
    if (!client->stream) {
        zulo::defer_puts(zulo::Lane::loop_lock, client, "zulopw_get_sbuf_spoofed_loop: no client or no stream");
        return nullptr;
    }
    pw_buffer *b = pw_stream_dequeue_buffer(client->stream);
    if (!b)
        return nullptr;
    // The host fills the stream's buffers itself here: the first one it gets
    // from a rebuilt stream counts the return, as a cycle would.
    zulo::reconnect_cycle(client);
    spa_data *d = b->buffer->n_datas > 0 ? &b->buffer->datas[0] : nullptr;
    if (!d || !d->data) {
        zulo::direct_give_back(client, b);
        return nullptr;
    }
    const uint32_t room = room_frames(*d, client->format->stride);
    // What the graph wants of this buffer, for zulopw_next_cycle_frames,
    // which from here on never exceeds this buffer's room (a figure kept
    // from a rebuilt stream's larger buffers is forgotten).
    if (b->requested && b->requested <= room) {
        zulo::note_cycle(client, uint32_t(b->requested), uint32_t(b->requested));
        if (zulo::next_cycle_frames(client) > room) {
            zulo::forget_cycles(client);
            zulo::note_cycle(client, uint32_t(b->requested), uint32_t(b->requested));
        }
    }
    if (frames == 0) {
        // Nothing to write: an empty turn, the buffer back to the stream.
        zulo::defer_puts(zulo::Lane::loop_lock, client,
                         "zulopw_get_sbuf_spoofed_loop: 0 frames asked; the buffer goes back empty");
        zulo::direct_give_back(client, b);
        return nullptr;
    }
    if (frames <= room) {
        client->held_buffer = b;
        client->direct_held_stream = client->stream;
        zulo::open_position(client, zulo::open_direct);
        return d->data;
    }
    zulo::defer_puts(zulo::Lane::loop_lock, client, "BUFFER UNDERRUN WAS ABOUT TO RESULT IN HEAP CORRUPTION");
    zulo::direct_give_back(client, b);
    return nullptr;
}

namespace {

// A send whose buffer cannot play: its stream was replaced (the node
// destroyed, the server lost) or the client is being destroyed. The frames
// are dropped and counted, the buffer let go. Loop's lock held.
int32_t drop_held(zulopw_client *client, uint32_t frames, const char *why)
{
    const uint32_t stride = uint32_t(client->format->stride);
    const uint32_t room = stride ? client->held_buffer->buffer->datas[0].maxsize / stride : 0;
    zulo::count(&client->stats.dropped_frames, frames < room ? frames : room);
    zulo::direct_let_go(client);
    zulo::defer_printf(zulo::Lane::loop_lock, client, "zulopw_send_sbuf_spoofed_loop: %s; %u frames dropped\n", why,
                       frames);
    return -1;
}

} // namespace

int32_t zulopw_send_sbuf_spoofed_loop(zulopw_client *client, uint32_t frames)
{
    if (!client) {
        zulo::defer_puts(zulo::Lane::loop_lock, client,
                         "zulopw_send_sbuf_spoofed_loop: no buffer held; nothing queued");
        return -1;
    }
    zulo::WaitGuard guard(client);
    int32_t result = 0, was = zulo::open_none;
    {
        StreamLock locked(client);
        if (!client->held_buffer || !client->format) {
            zulo::defer_puts(zulo::Lane::loop_lock, client,
                             "zulopw_send_sbuf_spoofed_loop: no buffer held; nothing queued");
            return -1;
        }
        if (guard.destroying())
            result = drop_held(client, frames, "the client is being destroyed");
        else if (!zulo::direct_held_current(client) || zulo::load_acquire(&client->stream_lost))
            result = drop_held(client, frames, "the stream fell meanwhile");
        else
            result = queue_held(client, frames);
        was = zulo::close_position(client, zulo::open_direct);
    }
    if (was & zulo::open_abandoned)
        zulo::release_remains(client, guard); // a destroy left the stream and the buffers to this send
    return result;
}

void zulopw_update_process(zulopw_client *client, void (*process)(void *))
{
    if (!client) {
        zulo::say("zulopw_update_process: no client");
        return;
    }
    // The stream reads events.process in place at every cycle.
    zulo::note_process(client, process);
    __atomic_store_n(&client->events.process, process, __ATOMIC_RELEASE);
}

void *zulopw_replace_buffer(zulopw_client *client, void *data, uint32_t size)
{
    if (!client) {
        zulo::say("zulopw_replace_buffer: no client");
        return nullptr;
    }
    // Cycles read sbuf and capacity under the client's lock, so the swap is
    // made under it: once the lock is ours no cycle reads the previous
    // buffer, and none will. A record without a format runs no cycle.
    int rc = 0;
    if (client->format && (rc = zulo::lock_for_host(client, false)) != 0) {
        zulo::sayf("zulopw_replace_buffer: %s; nothing swapped\n",
                   rc == EDEADLK ? "this thread's write position is still open" : "the client's lock stayed taken");
        return nullptr;
    }
    // (A direct-path position is a stream buffer, not this one.)
    if (client->format && (zulo::load_acquire(&client->get_open) & (zulo::open_locked | zulo::open_ring))) {
        pthread_mutex_unlock(&client->lock);
        zulo::say("zulopw_replace_buffer: a write position is still open; nothing swapped");
        return nullptr;
    }
    // Every position within the block stays a signed 32-bit offset.
    const uint64_t alloc = client->format ? uint64_t(size) + zulo::room_bytes(client) : size;
    if (alloc > INT32_MAX) {
        if (client->format)
            pthread_mutex_unlock(&client->lock);
        zulo::sayf("zulopw_replace_buffer: %u bytes and the room after them exceed %d bytes; nothing swapped\n",
                   size, INT32_MAX);
        return nullptr;
    }
    void *previous = client->sbuf;
    // Atomic: zulopw_pending_frames reads both without the lock.
    __atomic_store_n(&client->capacity, size, __ATOMIC_RELAXED);
    __atomic_store_n(&client->sbuf, static_cast<uint8_t *>(data), __ATOMIC_RELEASE);
    // The caller provides one second of room past the new capacity.
    client->alloc_size = uint32_t(alloc);
    if (client->format)
        pthread_mutex_unlock(&client->lock);
    return previous;
}
