// SPDX-License-Identifier: MIT
// The pull mode: the stream's realtime thread asks the host's fill callback
// for exactly the frames of the cycle it plays, in the buffer it plays them
// from. No host thread waits and nothing crosses threads: the latency of a
// stream that writes in its own process callback, at its cost.
#include "zulo_internal.h"

#include <pipewire/pipewire.h>

#include <cerrno>
#include <cstring>

namespace {

// zulopw_misuse.cpp's bits are 1 and 2.
constexpr int32_t told_pull_transfer = 8;

using fill_fn = int32_t (*)(void *, void *, int32_t);

fill_fn fill_of(const zulopw_client *client) { return __atomic_load_n(&client->fill, __ATOMIC_ACQUIRE); }

// The host is not asked while nothing plays or the stream is going: a
// stop, a pause or a destroy began, or the stream fell (its rebuild tears
// it down).
bool quiet(const zulopw_client *client)
{
    return zulo::load_acquire(&client->stopping) || zulo::load_acquire(&client->stream_lost) || zulo::paused(client);
}

} // namespace

// Hidden: a host cannot hold this address, so the library tells the pull
// mode by it alone.
void zulo::process_pull(void *context)
{
    auto *ctx = static_cast<zulopw_process_context *>(context);
    zulopw_client *client = ctx->self;
    const int32_t stride = ctx->format->stride;
    zulo::Cycle cycle;
    if (!zulo::cycle_begin(client, ctx->stream, stride, cycle))
        return;
    auto *out = static_cast<uint8_t *>(cycle.data->data);
    const uint32_t frames = cycle.frames; // `requested`, within the buffer's room
    const fill_fn fill = fill_of(client);
    int32_t wrote = 0;
    const bool asked = fill && !quiet(client);
    if (asked) {
        wrote = fill(client->fill_data, out, int32_t(frames));
        if (wrote < 0 || uint32_t(wrote) > frames) {
            zulo::count(&client->stats.clamped);
            zulo::defer_printf(zulo::Lane::realtime, client, "zulopw fill callback: %d frames returned for %u; clamped\n",
                               wrote, frames);
            wrote = wrote < 0 ? 0 : int32_t(frames);
        }
    }
    const uint32_t filled = uint32_t(wrote);
    if (filled < frames) {
        memset(out + size_t(filled) * uint32_t(stride), 0, size_t(frames - filled) * uint32_t(stride));
        zulo::count(&client->stats.silence_frames, frames - filled);
        if (asked)
            zulo::count(&client->stats.host_short);
    }
    // The host wrote before the counter goes odd: a timing reader never
    // waits for the host's callback.
    zulo::timing_begin(client);
    zulo::count(&client->stats.frames_played, filled);
    zulo::timing_publish(client, ctx->stream, frames);
    zulo::note_cycle(client, frames, frames);
    zulo::cycle_end(ctx->stream, cycle, frames, stride);
    zulo::count(&client->stats.cycles);
}

bool zulo::pull_mode(const zulopw_client *client)
{
    return client && __atomic_load_n(&client->events.process, __ATOMIC_ACQUIRE) == zulo::process_pull;
}

bool zulo::refuse_pull_transfer(zulopw_client *client, const char *who)
{
    if (!pull_mode(client))
        return false;
    if ((__atomic_fetch_or(&client->misuse_reported, told_pull_transfer, __ATOMIC_RELAXED) & told_pull_transfer) == 0)
        zulo::sayf("%s: the client plays in pull mode (zulopw_set_fill_callback); its fill callback gives the "
                   "audio\n",
                   who);
    return true;
}

int zulopw_set_fill_callback(zulopw_client *client, int32_t (*fill)(void *data, void *out, int32_t frames), void *data)
{
    if (!client) {
        zulo::say("zulopw_set_fill_callback: no client");
        return -EINVAL;
    }
    if (!client->format || zulo::load_acquire(&client->teardown) != zulo::teardown_none)
        return -EINVAL;
    if (zulo::load_acquire(&client->started))
        return -EBUSY; // the stream's cycles run (or ran) with the callback they have
    const auto current = __atomic_load_n(&client->events.process, __ATOMIC_ACQUIRE);
    if (!fill) {
        if (current == zulo::process_pull)
            __atomic_store_n(&client->events.process, client->fill_replaced, __ATOMIC_RELEASE);
        __atomic_store_n(&client->fill, fill_fn(nullptr), __ATOMIC_RELEASE);
        client->fill_data = nullptr;
        return 0;
    }
    client->fill_data = data;
    __atomic_store_n(&client->fill, fill, __ATOMIC_RELEASE);
    if (current != zulo::process_pull) {
        client->fill_replaced = current;
        // The stream reads events.process in place at every cycle; the fill
        // is there before it.
        __atomic_store_n(&client->events.process, &zulo::process_pull, __ATOMIC_RELEASE);
    }
    return 0;
}
