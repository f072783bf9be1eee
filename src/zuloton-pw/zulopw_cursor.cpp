// SPDX-License-Identifier: MIT
// Host-side operations of twin_cursor: a ring with its own write cursor, no
// lock and no waiting. A get opens a position that a destroy waits for (it
// frees nothing the host may still write to) and that the send closes.
#include "zulo_internal.h"

#include <cstring>

namespace {

// The write cursor lies inside the ring, unless a buffer swap put the ring's
// end below it; then no write room is known and nothing is written.
bool cursor_in_ring(const zulopw_client *client, const char *function)
{
    if (client->write_pos >= 0 && uint32_t(client->write_pos) <= client->capacity)
        return true;
    zulo::sayf("%s: write cursor %d lies outside the ring of %u bytes\n", function, client->write_pos,
               client->capacity);
    return false;
}

} // namespace

void *zulopw_get_sbuf_twin_cursor(zulopw_client *client)
{
    if (!client) {
        zulo::say("zulopw_get_buffer: no client");
        return nullptr;
    }
    zulo::WaitGuard guard(client);
    if (guard.destroying() || !client->sbuf || !client->format) {
        zulo::say("zulopw_get_buffer: no client");
        return nullptr;
    }
    if (zulo::stream_lost(client, "zulopw_get_buffer", "no write position") ||
        !cursor_in_ring(client, "zulopw_get_buffer"))
        return nullptr;
    zulo::open_position(client, zulo::open_ring);
    return client->sbuf + client->write_pos;
}

int32_t zulopw_send_sbuf_twin_cursor(zulopw_client *client, int32_t frames)
{
    if (!client) {
        zulo::say("zulopw_release_buffer: no client");
        return -1;
    }
    zulo::WaitGuard guard(client);
    if (!client->sbuf || !client->format) {
        zulo::say("zulopw_release_buffer: no client");
        return -1;
    }
    // A send needs no get before it; one that follows a get closes it.
    const int32_t was = zulo::close_position(client, zulo::open_ring);
    if (was & zulo::open_abandoned) {
        zulo::say("zulopw_release_buffer: the client was destroyed meanwhile; the block is dropped, its buffers freed");
        zulo::release_remains(client, guard);
        return -1;
    }
    if (guard.destroying()) {
        zulo::say("zulopw_release_buffer: the client is being destroyed; the block is dropped");
        return -1;
    }
    if (zulo::stream_lost(client, "zulopw_release_buffer", "the block is dropped"))
        return -1;
    if (frames < 0) {
        zulo::sayf("zulopw_release_buffer: negative frame count %d; nothing committed\n", frames);
        return -1;
    }
    if (!cursor_in_ring(client, "zulopw_release_buffer"))
        return -1;
    // A block fits the room past the wrap point and never laps the ring, so
    // the write and its mirror stay inside the allocation.
    const uint32_t stride = uint32_t(client->format->stride);
    const uint32_t room = zulo::room_bytes(client);
    const uint32_t most = (room < client->capacity ? room : client->capacity) / stride;
    if (uint32_t(frames) > most) {
        zulo::count(&client->stats.clamped);
        zulo::sayf("zulopw_release_buffer: %d frames exceed the write room of %u frames; clamped\n", frames, most);
        frames = int32_t(most);
    }
    uint32_t pos = uint32_t(client->write_pos) + uint32_t(frames) * stride;
    if (pos > client->capacity) {
        memcpy(client->sbuf, client->sbuf + client->capacity, pos - client->capacity);
        pos -= client->capacity;
    }
    // Publishes the block's bytes to the realtime side (see play_ring).
    zulo::store_release(&client->write_pos, int32_t(pos));
    zulo::cap_ring(client);
    return 0;
}
