// SPDX-License-Identifier: MIT
// notif_spice and signal_spice. Each get waits for the host's turn, which
// the library hands when the pending audio falls short of what the next
// cycle will take: the get itself paces the host. The host tops the pending
// audio up to the next cycle's demand as the library reports it, whatever
// rate and quantum the graph runs.
#include "drivers.h"
#include "stop_signal.h"
#include "user_controls.h"

#include <algorithm>

Outcome drive_lockstep(Playback &p)
{
    zulopw_client *c = p.client;
    const uint32_t stride = play::stride_of(c);
    const uint64_t total = p.sound.frames();
    const uint64_t end = total + play::closing_frames(c);
    Outcome out;
    uint64_t sent = 0; // frames handed over, the closing silence included

    zulopw_start(c);
    const int64_t started = play::now_ns();
    while (sent < end && !stop_requested()) {
        // While paused a get would find no turn: the host waits.
        if (play::hold_while_paused(c)) {
            p.progress.update(c, play::stats_of(c).frames_played, 0);
            continue;
        }
        auto *at = static_cast<uint8_t *>(zulopw_get_buffer(c));
        if (!at) {
            if (stop_requested())
                break;
            out.failure = play::check_stream(c, started);
            if (!out.failure.empty())
                break;
            if (play::server_away(c)) { // the library reconnects; the file goes on from here
                play::sleep_until(play::now_ns() + play::period_ns(c));
                continue;
            }
            // Before the first cycle a get gives up after its own wait while
            // the stream is still being linked: ask again.
            if (play::stats_of(c).cycles == 0)
                continue;
            out.failure = "the realtime side stopped answering (no cycle for " +
                          std::to_string(ZULOPW_WAIT_TIMEOUT_MS) + " ms)";
            break;
        }
        const uint64_t pending = uint64_t(std::max(zulopw_pending_frames(c), 0));
        const uint64_t block = uint64_t(zulopw_next_cycle_frames(c));
        const uint64_t frames = pending < block ? std::min(block - pending, end - sent) : 0;
        play::copy_bytes(p.sound, sent * stride, frames * stride, at);
        zulopw_release_buffer(c, int32_t(frames));
        sent += frames;
        p.progress.update(c, play::stats_of(c).frames_played, 0);
    }
    out.frames_written = std::min(sent, total);
    return out;
}
