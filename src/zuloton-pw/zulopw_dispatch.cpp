// SPDX-License-Identifier: MIT
// The host's transfer calls, forwarded to the active profile's row.
#include "zulo_internal.h"

#include <cstdarg>

namespace {

using transfer_get = void *(*)(zulopw_client *);
using transfer_send = int32_t (*)(zulopw_client *, int32_t);
using stable_get = void (*)(zulopw_client *, void (*)(void *));
using stable_send = void *(*)(zulopw_client *, void *, uint32_t);

// Row of the active profile (a live client keeps its own), or null when it
// has no such operation.
zuloexp_op active_op(zulopw_client *client, bool get, uint32_t &id)
{
    const char *who = get ? "zulopw_get_buffer" : "zulopw_release_buffer";
    id = zulo::dispatch_profile(client, who, !get);
    if (id > 7)
        return nullptr;
    const zuloexp_entry &row = zulo_experiment_dispatcher[id];
    const zuloexp_op op = get ? row.get_sbuf : row.send_sbuf;
    if (op && id != 0)
        zulo::note_unstarted_call(client, who);
    return op;
}

} // namespace

void *zulopw_get_buffer(zulopw_client *client, ...)
{
    uint32_t id;
    zuloexp_op op = active_op(client, true, id);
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
    zuloexp_op op = active_op(client, false, id);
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
