// SPDX-License-Identifier: MIT
// audio_format. The library offers no write operation: the realtime side
// plays client->sbuf from its cursor on, which starts one period before
// `capacity`, reads on through the second of room past it and at the end of
// the allocation starts over at the beginning of sbuf (the allocation is one
// loop of ZULOPW_LOOP_BYTES). The host fills the loop before the start and,
// for a file longer than the loop, refills the part that has just played,
// behind the reader. Past the file's end it writes silence, and it stops
// before the loop could come round again.
#include "drivers.h"
#include "stop_signal.h"
#include "user_controls.h"

#include <algorithm>

namespace {

// Writes bytes [from, until) of the sound (silence past its end) into the
// loop, where the reader meets them: the file's first byte at the cursor's
// start position.
void fill_loop(Playback &p, uint64_t from, uint64_t until)
{
    zulopw_client *c = p.client;
    const uint32_t loop = ZULOPW_LOOP_BYTES(c);
    const uint64_t start = play::ReadCursor::start_position(c);
    while (from < until) {
        const uint32_t at = uint32_t((start + from) % loop);
        const uint64_t n = std::min<uint64_t>(until - from, loop - at);
        play::copy_bytes(p.sound, from, n, c->sbuf + at);
        from += n;
    }
}

} // namespace

Outcome drive_audio_format(Playback &p)
{
    zulopw_client *c = p.client;
    const uint32_t stride = play::stride_of(c);
    const uint32_t loop = ZULOPW_LOOP_BYTES(c);
    const uint64_t done = (p.sound.frames() + play::closing_frames(c)) * stride;
    Outcome out;

    // The first loop's worth, before the realtime side reads any of it.
    uint64_t written = loop;
    fill_loop(p, 0, written);
    zulopw_start(c);
    play::ReadCursor reader(c, loop);
    const int64_t started = play::now_ns();
    uint64_t read = 0;
    for (int64_t wake = started; !stop_requested();) {
        out.failure = play::check_stream(c, started);
        if (!out.failure.empty())
            break;
        play::hold_while_paused(c); // the reader stands while paused; nothing to flush
        read = reader.bytes();
        if (read >= done)
            break;
        // Every byte before `read` has played, so the loop has room for the
        // bytes up to a full loop ahead of the reader.
        if (written < read + loop) {
            fill_loop(p, written, read + loop);
            written = read + loop;
        }
        p.progress.update(c, read / stride, 0);
        // The loop holds a good part of a second at least (eleven seconds of
        // stereo): fifty wake-ups a second keep it full.
        wake = std::max(wake + 20'000'000, play::now_ns());
        play::sleep_until(wake);
    }
    // What has played of the file: the loop may hold more of it.
    out.frames_written = std::min<uint64_t>(read / stride, p.sound.frames());
    return out;
}
