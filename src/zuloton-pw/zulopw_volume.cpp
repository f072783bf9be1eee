// SPDX-License-Identifier: MIT
// The stream's volume and mute through PipeWire's stream controls
// (SPA_PROP_channelVolumes, SPA_PROP_mute): the node's own, so a desktop
// mixer shows them and may change them. The values last set, by us or by
// the mixer, are kept here (one client per process) and set again on a
// rebuilt stream; a change that the stream reports and that we did not ask
// for is an event.
#include "zulo_events.h"
#include "zulo_internal.h"

#include <pipewire/stream.h>
#include <pipewire/thread-loop.h>
#include <spa/param/props.h>

#include <atomic>
#include <cerrno>
#include <cmath>

namespace {

struct Volume {
    float gains[SPA_AUDIO_MAX_CHANNELS];
    uint32_t count = 0;           // 0: never set nor reported: the stream's own (1.0)
    bool mute = false;
    bool ours = false;            // set by the host: set again on a rebuilt stream
    // What the stream last reported, and which of our values it has not
    // reported since we set them (until then a report of its older value
    // is no change from outside, for settle_ns at most).
    float reported[SPA_AUDIO_MAX_CHANNELS];
    uint32_t reported_count = 0;  // 0: nothing reported by this stream yet
    int reported_mute = -1;       // -1: not reported yet
    bool gains_due = false, mute_due = false;
    int64_t applied_ns = 0;
    const pw_stream *reporter = nullptr; // the stream whose reports these are
    std::atomic<float> largest{1.0f};
    std::atomic<int> muted{0};
} volume; // the thread loop's lock guards gains, count, mute and ours

bool same(const float *a, const float *b, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        if (std::fabs(a[i] - b[i]) > 1e-4f)
            return false;
    return true;
}

float largest_of(const float *values, uint32_t n)
{
    float most = 0;
    for (uint32_t i = 0; i < n; i++)
        most = values[i] > most ? values[i] : most;
    return most;
}

bool usable(const zulopw_client *client)
{
    return client && zulo::load_acquire(&client->live) && client->loop && client->format;
}

// Thread loop's lock held.
int apply(zulopw_client *client)
{
    if (!client->stream)
        return -EAGAIN;
    volume.applied_ns = zulo::monotonic_ns();
    volume.gains_due = volume.reported_count != volume.count || !same(volume.reported, volume.gains, volume.count);
    volume.mute_due = volume.reported_mute != int(volume.mute);
    float mute = volume.mute ? 1.0f : 0.0f;
    return pw_stream_set_control(client->stream, SPA_PROP_channelVolumes, volume.count, volume.gains, SPA_PROP_mute,
                                 1, &mute, 0);
}

int set_gains(zulopw_client *client, const float *gains, uint32_t count)
{
    if (!usable(client) || count != client->format->info.channels || count > SPA_AUDIO_MAX_CHANNELS)
        return -EINVAL;
    for (uint32_t i = 0; i < count; i++)
        if (!(gains[i] >= 0.0f && gains[i] <= 1.0f))
            return -EINVAL;
    pw_thread_loop_lock(client->loop);
    for (uint32_t i = 0; i < count; i++)
        volume.gains[i] = gains[i];
    volume.count = count;
    volume.ours = true;
    volume.largest.store(largest_of(gains, count), std::memory_order_relaxed);
    const int rc = apply(client);
    pw_thread_loop_unlock(client->loop);
    return rc < 0 && rc != -EAGAIN ? rc : 0;
}

// A stream that was just given our values may still report its older ones
// (a new stream reports its 1.0 once it streams): until it reported ours,
// for half a second at most, a report other than ours is no change from
// outside.
constexpr int64_t settle_ns = 500 * 1000000LL;
bool settling(bool due) { return due && zulo::monotonic_ns() - volume.applied_ns < settle_ns; }

} // namespace

namespace zulo {

// The stream's control_info (thread loop): its current volume or mute.
void on_stream_control(zulopw_client *, uint32_t id, const pw_stream_control *control)
{
    if (id == SPA_PROP_channelVolumes && control->n_values > 0) {
        const uint32_t n = control->n_values < SPA_AUDIO_MAX_CHANNELS ? control->n_values : SPA_AUDIO_MAX_CHANNELS;
        for (uint32_t i = 0; i < n; i++)
            volume.reported[i] = control->values[i];
        volume.reported_count = n;
        if (volume.count == n && same(volume.gains, control->values, n)) {
            volume.gains_due = false;
            return; // ours, or no change
        }
        if (settling(volume.gains_due))
            return;
        const bool first = volume.count == 0;
        for (uint32_t i = 0; i < n; i++)
            volume.gains[i] = control->values[i];
        volume.count = n;
        volume.largest.store(largest_of(control->values, n), std::memory_order_relaxed);
        if (!first || largest_of(control->values, n) != 1.0f)
            post_event(ZULOPW_EVENT_VOLUME_CHANGED, ZULOPW_SEVERITY_INFO, volume.mute, 0,
                       largest_of(control->values, n));
    } else if (id == SPA_PROP_mute && control->n_values > 0) {
        const bool mute = control->values[0] >= 0.5f;
        volume.reported_mute = mute;
        if (mute == volume.mute) {
            volume.mute_due = false;
            return;
        }
        if (settling(volume.mute_due))
            return;
        volume.mute = mute;
        volume.muted.store(mute, std::memory_order_relaxed);
        post_event(ZULOPW_EVENT_VOLUME_CHANGED, ZULOPW_SEVERITY_INFO, mute, 0,
                   volume.largest.load(std::memory_order_relaxed));
    }
}

// A stream streams (thread loop): a rebuilt one gets the host's volume again.
void volume_on_streaming(zulopw_client *client)
{
    if (client->stream != volume.reporter) { // a new stream: nothing reported yet
        volume.reporter = client->stream;
        volume.reported_count = 0;
        volume.reported_mute = -1;
    }
    if (volume.ours || volume.mute)
        apply(client);
}

void volume_client_created()
{
    volume.count = 0;
    volume.reported_count = 0;
    volume.reported_mute = -1;
    volume.reporter = nullptr;
    volume.mute = false;
    volume.ours = false;
    volume.largest.store(1.0f, std::memory_order_relaxed);
    volume.muted.store(0, std::memory_order_relaxed);
}

} // namespace zulo

int zulopw_set_volume(zulopw_client *client, float gain)
{
    if (!usable(client))
        return -EINVAL;
    float gains[SPA_AUDIO_MAX_CHANNELS];
    for (uint32_t i = 0; i < client->format->info.channels && i < SPA_AUDIO_MAX_CHANNELS; i++)
        gains[i] = gain;
    return set_gains(client, gains, client->format->info.channels);
}

int zulopw_set_channel_volumes(zulopw_client *client, const float *gains, uint32_t count)
{
    return gains ? set_gains(client, gains, count) : -EINVAL;
}

int zulopw_set_mute(zulopw_client *client, int on)
{
    if (!usable(client))
        return -EINVAL;
    pw_thread_loop_lock(client->loop);
    volume.mute = on != 0;
    volume.muted.store(volume.mute, std::memory_order_relaxed);
    if (volume.count == 0) { // never set: every channel at the stream's 1.0
        for (uint32_t i = 0; i < client->format->info.channels; i++)
            volume.gains[i] = 1.0f;
        volume.count = client->format->info.channels;
    }
    volume.ours = true;
    const int rc = apply(client);
    pw_thread_loop_unlock(client->loop);
    return rc < 0 && rc != -EAGAIN ? rc : 0;
}

float zulopw_get_volume(const zulopw_client *client)
{
    return usable(client) ? volume.largest.load(std::memory_order_relaxed) : -1.0f;
}

int zulopw_get_mute(const zulopw_client *client)
{
    return usable(client) ? volume.muted.load(std::memory_order_relaxed) : -1;
}
