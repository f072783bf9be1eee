// SPDX-License-Identifier: MIT
// audio_format. The library offers no write operation: the realtime side
// plays the ring (client->sbuf, client->capacity bytes) from its cursor on,
// wrapping at the capacity, so the ring's contents loop. The host fills the
// ring before the start and, for a file longer than the ring, refills the
// part that has just played, behind the reader. Past the file's end it
// writes silence, and it stops before the loop could come round again.
#include "drivers.h"
#include "stop_signal.h"

#include <algorithm>

namespace {

// Writes bytes [from, until) of the sound (silence past its end) into the
// ring, where the reader meets them: the file's first byte at the cursor's
// start position.
void fill_ring(Playback &p, uint64_t from, uint64_t until)
{
    zulopw_client *c = p.client;
    const uint32_t capacity = c->capacity;
    const uint64_t start = play::ReadCursor::start_position(c);
    while (from < until) {
        const uint32_t at = uint32_t((start + from) % capacity);
        const uint64_t n = std::min<uint64_t>(until - from, capacity - at);
        play::copy_bytes(p.sound, from, n, c->sbuf + at);
        from += n;
    }
}

} // namespace

Outcome drive_audio_format(Playback &p)
{
    zulopw_client *c = p.client;
    const uint32_t stride = play::stride_of(c);
    const uint64_t done = (p.sound.frames() + play::closing_frames(c)) * stride;
    Outcome out;

    // The first ring's worth, before the realtime side reads any of it.
    uint64_t written = c->capacity;
    fill_ring(p, 0, written);
    zulopw_start(c);
    play::ReadCursor reader(c);
    const int64_t started = play::now_ns();
    uint64_t read = 0;
    for (int64_t wake = started; !stop_requested();) {
        out.failure = play::check_stream(c, started);
        if (!out.failure.empty())
            break;
        read = reader.bytes();
        if (read >= done)
            break;
        // Every byte before `read` has played, so the ring has room for the
        // bytes up to a full ring ahead of the reader.
        if (written < read + c->capacity) {
            fill_ring(p, written, read + c->capacity);
            written = read + c->capacity;
        }
        p.progress.update(c, read / stride, 0);
        // The ring holds a good part of a second at least (ten seconds of
        // stereo): fifty wake-ups a second keep it full.
        wake = std::max(wake + 20'000'000, play::now_ns());
        play::sleep_until(wake);
    }
    // What has played of the file: the ring may hold more of it.
    out.frames_written = std::min<uint64_t>(read / stride, p.sound.frames());
    return out;
}
