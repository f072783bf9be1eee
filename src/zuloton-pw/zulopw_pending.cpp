// SPDX-License-Identifier: MIT
// How much audio waits for the realtime side: what a host that paces itself
// (a game loop under notif_callback, a writer ahead of twin_cursor's reader)
// measures its reserve by.
#include "zulo_internal.h"

int32_t zulopw_pending_frames(const zulopw_client *client)
{
    if (!client) {
        zulo::say("zulopw_pending_frames: no client");
        return -1;
    }
    const zulopw_format *format = client->format;
    if (!format || format->stride <= 0 || !__atomic_load_n(&client->sbuf, __ATOMIC_ACQUIRE))
        return -1; // destroyed, or never built
    const uint32_t stride = uint32_t(format->stride);
    // The stream keeps the process callback it was built with (or the one
    // zulopw_update_process put in), whatever zuloexp_profile says now.
    const zulo::ProcessKind process = zulo::process_kind(client);
    if (process == zulo::ProcessKind::handshake) // notif_callback, notif_spice, signal_spice
        return int32_t(zulo::pending_bytes(client) / stride);
    if (process == zulo::ProcessKind::twin_cursor) {
        // The writer's lead over the reader around the ring. Both cursors
        // are single words; they may be read a cycle apart.
        const uint32_t capacity = __atomic_load_n(&client->capacity, __ATOMIC_RELAXED);
        const uint32_t read = uint32_t(zulo::load_acquire(&client->read_pos));
        const uint32_t write = uint32_t(zulo::load_acquire(&client->write_pos));
        if (!capacity || read > capacity || write > capacity)
            return -1; // a buffer swap put a cursor past the ring's end
        return int32_t(((write + capacity - read) % capacity) / stride);
    }
    if (process == zulo::ProcessKind::pull)
        return 0; // the fill writes what the cycle plays: nothing waits
    if (process == zulo::ProcessKind::direct)
        return zulo::direct_pending_frames(client); // sent, held back for the next cycle
    return -1; // audio_format's loop and another process callback keep no count
}
