// SPDX-License-Identifier: MIT
// The host's transfer calls, forwarded to the active profile's row: the
// variadic pair of the full interface and the typed pair of the host's.
#include "zulo_internal.h"

#include <cstdarg>

namespace {

using transfer_get = void *(*)(zulopw_client *);
using transfer_send = int32_t (*)(zulopw_client *, int32_t);
using stable_get = void (*)(zulopw_client *, void (*)(void *));
using stable_send = void *(*)(zulopw_client *, void *, uint32_t);

// Row of the active profile (a live client keeps its own), or null when it
// has no such operation.
zuloexp_op active_op(zulopw_client *client, bool get, const char *who, uint32_t &id)
{
    id = zulo::dispatch_profile(client, who, !get);
    if (id > 7)
        return nullptr;
    const zuloexp_entry &row = zulo::objects.dispatcher[id];
    const zuloexp_op op = get ? row.get_sbuf : row.send_sbuf;
    if (op && id != 0)
        zulo::note_unstarted_call(client, who);
    return op;
}

} // namespace

void *zulopw_get_buffer(zulopw_client *client, ...)
{
    uint32_t id;
    zuloexp_op op = active_op(client, true, "zulopw_get_buffer", id);
    if (!op) {
        zulo::sayf("zulopw_get_buffer: profile %u (%s) has no get operation\n", id, zuloexp_name_by_profile(id));
        return nullptr;
    }
    if (id != 0)
        return zulo::refuse_pull_transfer(client, "zulopw_get_buffer") ? nullptr
                                                                         : reinterpret_cast<transfer_get>(op)(client);

    va_list args;
    va_start(args, client);
    auto process = va_arg(args, void (*)(void *));
    va_end(args);
    reinterpret_cast<stable_get>(op)(client, process);
    return nullptr;
}

intptr_t zulopw_release_buffer(zulopw_client *client, ...)
{
    uint32_t id;
    zuloexp_op op = active_op(client, false, "zulopw_release_buffer", id);
    if (!op) {
        zulo::sayf("zulopw_release_buffer: profile %u (%s) has no release operation\n", id,
                   zuloexp_name_by_profile(id));
        return -1;
    }
    if (id != 0 && zulo::refuse_pull_transfer(client, "zulopw_release_buffer"))
        return -1;
    va_list args;
    va_start(args, client);
    intptr_t result;
    if (id != 0) {
        int32_t frames = va_arg(args, int32_t);
        result = reinterpret_cast<transfer_send>(op)(client, frames);
    } else {
        void *data = va_arg(args, void *);
        uint32_t size = va_arg(args, uint32_t);
        result = reinterpret_cast<intptr_t>(reinterpret_cast<stable_send>(op)(client, data, size));
    }
    va_end(args);
    return result;
}

namespace {

// The same rows with their types. Row 0 (stable) has operations of another
// kind (a new process callback, a new sample buffer), not a write position.
// A pointer of the other sample format is refused: writing int16_t into
// float frames (or the reverse) is noise.
void *write_position(zulopw_client *client, const char *who, uint32_t format)
{
    uint32_t id;
    zuloexp_op op = active_op(client, true, who, id);
    if (!op || id == 0) {
        zulo::sayf("%s: profile %u (%s) has no write position\n", who, id, zuloexp_name_by_profile(id));
        return nullptr;
    }
    if (zulo::refuse_pull_transfer(client, who) || zulo::refuse_other_format(client, who, format))
        return nullptr;
    return reinterpret_cast<transfer_get>(op)(client);
}

} // namespace

int16_t *zulopw_write_begin(zulopw_client *client)
{
    return static_cast<int16_t *>(write_position(client, "zulopw_write_begin", SPA_AUDIO_FORMAT_S16_LE));
}

float *zulopw_write_begin_f32(zulopw_client *client)
{
    return static_cast<float *>(write_position(client, "zulopw_write_begin_f32", SPA_AUDIO_FORMAT_F32_LE));
}

int32_t zulopw_write_end(zulopw_client *client, int32_t frames)
{
    uint32_t id;
    zuloexp_op op = active_op(client, false, "zulopw_write_end", id);
    if (!op || id == 0) {
        zulo::sayf("zulopw_write_end: profile %u (%s) has no write position\n", id, zuloexp_name_by_profile(id));
        return -1;
    }
    if (zulo::refuse_pull_transfer(client, "zulopw_write_end"))
        return -1;
    return reinterpret_cast<transfer_send>(op)(client, frames);
}
