// SPDX-License-Identifier: MIT
// The direct path. The host takes the stream's own buffers, fills each with
// what the next cycle will take (zulopw_next_cycle_frames: one period on the
// client's own graph, the graph's share on any other) and queues it; the
// stream plays one queued buffer per cycle.
// The library's process callback would compete for the same buffers, so a
// callback that does nothing takes its place. When no buffer is free (all
// queued and not yet played) the host retries a moment later.
#include "drivers.h"
#include "stop_signal.h"

#include <algorithm>

namespace {

void no_processing(void *) {}

// With every buffer queued, the host has nothing to do for a while yet.
constexpr int64_t retry_ns = 500'000;
// Once buffers have come back, none for this long means the graph stopped.
constexpr int64_t buffer_timeout_ns = int64_t(ZULOPW_WAIT_TIMEOUT_MS) * 1'000'000;

// Why no buffer can be had any more, or an empty string while waiting is right.
std::string check_buffers(const zulopw_client *c, int64_t started, int64_t last_buffer)
{
    const int64_t now = play::now_ns();
    if (play::server_away(c)) // the library reconnects; the host waits
        return play::check_away(c);
    if (!last_buffer && now - started > play::first_cycle_timeout_ns)
        return "no stream buffer within 10 s: nothing linked the stream to a sink (is a session manager running?)";
    if (last_buffer && now - last_buffer > buffer_timeout_ns)
        return "no stream buffer came back for " + std::to_string(ZULOPW_WAIT_TIMEOUT_MS) +
               " ms: the graph stopped playing";
    return {};
}

} // namespace

Outcome drive_direct(Playback &p)
{
    zulopw_client *c = p.client;
    const uint32_t stride = play::stride_of(c);
    const uint64_t fpc = play::fpc_of(c);
    const uint64_t total = p.sound.frames();
    Outcome out;
    uint64_t sent = 0;
    // Buffers the stream had free at the start: as many wait queued ahead of
    // the one just filled, so the closing silence covers them too.
    uint64_t queue_depth = 0;
    bool counting_depth = true;

    zulopw_update_process(c, no_processing);
    zulopw_start(c);
    const int64_t started = play::now_ns();
    int64_t last_buffer = 0;
    while (sent < total + play::closing_frames(c) + queue_depth * fpc && !stop_requested()) {
        const uint32_t frames = uint32_t(zulopw_next_cycle_frames(c));
        auto *mem = static_cast<uint8_t *>(zulopw_get_sbuf_spoofed_loop(c, frames));
        if (!mem) {
            counting_depth = counting_depth && !last_buffer;
            if (last_buffer && play::server_away(c))
                last_buffer = play::now_ns(); // buffers are awaited from the reconnection on
            out.failure = check_buffers(c, started, last_buffer);
            if (!out.failure.empty())
                break;
            play::sleep_until(play::now_ns() + retry_ns);
            continue;
        }
        queue_depth += counting_depth;
        play::copy_bytes(p.sound, sent * stride, uint64_t(frames) * stride, mem);
        zulopw_send_sbuf_spoofed_loop(c, frames);
        sent += frames;
        last_buffer = play::now_ns();
        p.progress.update(c, sent, 0);
    }
    out.frames_written = std::min(sent, total);
    return out;
}
