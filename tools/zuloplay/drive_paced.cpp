// SPDX-License-Identifier: MIT
// notif_callback. Nothing waits for the host: a cycle takes what is pending
// (at most its buffer's worth; the rest stays pending) or plays silence. The
// host keeps about three cycles' worth pending (as the library reports the
// next cycle's demand), wakes once per period on the monotonic clock, and
// tops it up.
#include "drivers.h"
#include "stop_signal.h"
#include "user_controls.h"

#include <algorithm>

namespace {

// Enough to ride out a late wake-up of one or two periods.
constexpr uint64_t cycles_kept_pending = 3;

} // namespace

Outcome drive_paced(Playback &p)
{
    zulopw_client *c = p.client;
    const uint32_t stride = play::stride_of(c);
    const int64_t period = play::period_ns(c);
    const uint64_t total = p.sound.frames();
    const uint64_t end = total + play::closing_frames(c);
    Outcome out;
    uint64_t sent = 0;

    zulopw_start(c);
    const int64_t started = play::now_ns();
    int64_t wake = started;
    while (sent < end && !stop_requested()) {
        out.failure = play::check_stream(c, started);
        if (!out.failure.empty())
            break;
        if (play::hold_while_paused(c)) {
            p.progress.update(c, play::stats_of(c).frames_played, 0);
            continue;
        }
        auto *at = static_cast<uint8_t *>(zulopw_get_buffer(c));
        if (!at && play::server_away(c)) { // the library reconnects; the file goes on from here
            play::sleep_until(play::now_ns() + period);
            continue;
        }
        if (!at) {
            out.failure = "the library gave no write position";
            break;
        }
        const uint64_t pending = uint64_t(std::max(zulopw_pending_frames(c), 0));
        const uint64_t want = cycles_kept_pending * uint64_t(zulopw_next_cycle_frames(c));
        const uint64_t frames = pending < want ? std::min({want - pending, end - sent, uint64_t(play::room_frames(c))}) : 0;
        play::copy_bytes(p.sound, sent * stride, frames * stride, at);
        zulopw_release_buffer(c, int32_t(frames));
        sent += frames;
        p.progress.update(c, play::stats_of(c).frames_played, 0);

        // A wake-up that came late does not make the next ones early.
        wake = std::max(wake + period, play::now_ns() - period);
        play::sleep_until(wake);
    }
    out.frames_written = std::min(sent, total);
    return out;
}
