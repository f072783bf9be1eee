// SPDX-License-Identifier: MIT
// zulopw_drain: waits until what was released before the call was heard, by
// the timing's figures (frames the cycles took, less those the stream, the
// graph and the device still hold), sleeping in slices no longer than the
// time left to hear, so it returns within a slice of the last frame.
#include "zulo_events.h"
#include "zulo_internal.h"

#include <cerrno>
#include <ctime>

namespace {

constexpr int64_t slice_max_ns = 2000000; // a look every 2 ms at most
constexpr int64_t slice_min_ns = 250000;

// Frames the device has played out of those the cycles took.
int64_t heard_frames(const zulopw_timing &t) { return t.played_frames - t.queued_frames; }

void sleep_ns(int64_t ns)
{
    const timespec ts{time_t(ns / 1000000000), long(ns % 1000000000)};
    nanosleep(&ts, nullptr);
}

} // namespace

int32_t zulopw_drain(zulopw_client *client, int32_t timeout_ms)
{
    if (!client || !zulo::load_acquire(&client->live) || timeout_ms < 0)
        return -EINVAL;
    if (!zulo::load_acquire(&client->started) || zulo::load_relaxed(&client->stopping))
        return -EAGAIN;
    zulopw_timing t;
    const int rc = zulopw_get_timing(client, &t);
    if (rc == -EINVAL)
        return -EINVAL;
    if (t.pending_frames < 0)
        return -ENOTSUP; // no count of what the host released
    const int64_t target = t.played_frames + t.pending_frames;
    const uint32_t rate = client->format->info.rate;
    const int64_t deadline = zulo::monotonic_ns() + int64_t(timeout_ms) * 1000000;
    for (;;) {
        const int64_t left = zulopw_get_timing(client, &t) == -EINVAL ? -1 : target - heard_frames(t);
        if (left < 0 && !zulo::load_acquire(&client->live))
            return -EINVAL;
        if (left <= 0) {
            zulo::post_event(ZULOPW_EVENT_DRAINED, ZULOPW_SEVERITY_INFO, 0, target);
            return 0;
        }
        const int64_t now = zulo::monotonic_ns();
        if (now >= deadline)
            return int32_t(left < INT32_MAX ? left : INT32_MAX);
        int64_t slice = rate ? left * 1000000000 / rate : slice_max_ns;
        slice = slice > slice_max_ns ? slice_max_ns : slice < slice_min_ns ? slice_min_ns : slice;
        sleep_ns(slice < deadline - now ? slice : deadline - now);
    }
}
