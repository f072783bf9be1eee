// SPDX-License-Identifier: MIT
// The pull mode. The stream's realtime thread asks zuloplay's fill callback
// for each cycle's frames and copies them from the file's decoded ring;
// this thread only watches: the progress, the pause and the end.
#include "drivers.h"
#include "stop_signal.h"
#include "user_controls.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

struct FileFill {
    zulo::SoundStream *sound = nullptr;
    uint32_t stride = 0;
    std::atomic<uint64_t> sent{0}; // frames given, the file's and the closing silence

    // Realtime thread: a copy from memory and nothing else.
    static int32_t fill(void *data, void *out, int32_t frames)
    {
        auto *self = static_cast<FileFill *>(data);
        const uint64_t at = self->sent.load(std::memory_order_relaxed);
        // Never waits for the decoder: what it has not reached plays as silence.
        self->sound->copy(at * self->stride, uint64_t(frames) * self->stride, static_cast<uint8_t *>(out), false);
        self->sent.store(at + uint64_t(frames), std::memory_order_relaxed);
        return frames;
    }
};

// How often this thread looks at the play.
constexpr int64_t watch_ns = 10'000'000;

} // namespace

Outcome drive_pull(Playback &p)
{
    zulopw_client *c = p.client;
    const uint64_t total = p.sound.frames();
    Outcome out;
    // The stream calls fill until the player stops the client, after this
    // returns (the drain, the summary): the callback's data must outlive the
    // driver. One client per process, so one fill's state.
    static FileFill file;
    file.sound = &p.sound;
    file.stride = play::stride_of(c);
    file.sent.store(0, std::memory_order_relaxed);
    if (const int rc = zulopw_set_fill_callback(c, FileFill::fill, &file); rc != 0) {
        out.failure = std::string("no pull mode: ") + strerror(-rc);
        return out;
    }
    p.sound.wait_ahead(uint64_t(play::room_frames(c)) * file.stride); // a second decoded before the first fill
    zulopw_start(c);
    const int64_t started = play::now_ns();
    const uint64_t end = total + play::closing_frames(c);
    uint64_t sent = 0;
    while ((sent = file.sent.load(std::memory_order_relaxed)) < end && !stop_requested()) {
        if (play::hold_while_paused(c))
            continue;
        out.failure = play::check_stream(c, started);
        if (!out.failure.empty())
            break;
        p.progress.update(c, std::min(sent, total), 0);
        play::sleep_until(play::now_ns() + watch_ns);
    }
    out.frames_written = std::min(sent, total);
    return out;
}
