// SPDX-License-Identifier: MIT
// twin_cursor. The realtime side reads one cycle at its own cursor every
// cycle and never waits; the host stays a steady lead ahead of it, writing
// in blocks no larger than the write room. Where the reader got there first
// it played what the ring held: those frames are counted, and the writer
// carries on from where it was, which restores the lead.
#include "drivers.h"
#include "stop_signal.h"
#include "user_controls.h"

#include <algorithm>

namespace {

// Lead over the reader: eight periods, and at least 10 ms, so that a host
// thread woken late now and then is still ahead; and two of the graph's
// cycles, since a cycle reads its whole demand at once (1024 frames on a
// graph forced to that quantum).
uint64_t lead_frames(const zulopw_client *c)
{
    const uint64_t cycles = 2 * uint64_t(zulopw_next_cycle_frames(c));
    return std::max<uint64_t>({8 * play::fpc_of(c), c->format->info.rate / 100, cycles});
}

// Writes the sound's next bytes (silence past its end) at the write cursor
// until `written` reaches `until`. False when the library gave no position.
bool write_until(Playback &p, uint64_t &written, uint64_t until)
{
    zulopw_client *c = p.client;
    const uint32_t stride = play::stride_of(c);
    // A send takes at most the write room, and never more than the ring.
    const uint64_t block = std::min<uint64_t>(play::room_frames(c), c->capacity / stride);
    while (written < until) {
        const uint64_t frames = std::min(block, (until - written + stride - 1) / stride);
        auto *at = static_cast<uint8_t *>(zulopw_get_buffer(c));
        if (!at)
            return false;
        play::copy_bytes(p.sound, written, frames * stride, at);
        zulopw_release_buffer(c, int32_t(frames));
        written += frames * stride;
    }
    return true;
}

} // namespace

Outcome drive_twin_cursor(Playback &p)
{
    zulopw_client *c = p.client;
    const uint32_t stride = play::stride_of(c);
    const uint64_t done = (p.sound.frames() + play::closing_frames(c)) * stride;
    // The host's first frame lies at the start of the ring; the reader
    // begins one period before it.
    const uint64_t reader_offset = uint64_t(play::fpc_of(c)) * stride;
    Outcome out;
    uint64_t written = 0; // bytes: the file, then silence

    zulopw_start(c);
    play::ReadCursor reader(c, c->capacity);
    const int64_t started = play::now_ns();
    for (int64_t wake = started; !stop_requested();) {
        out.failure = play::check_stream(c, started);
        if (!out.failure.empty())
            break;
        play::hold_while_paused(c); // the reader stands while paused, and so does the writer
        const uint64_t read_total = reader.bytes();
        const uint64_t read = read_total > reader_offset ? read_total - reader_offset : 0;
        if (read > written)
            out.stale_frames += (read - written) / stride;
        if (read >= done)
            break;
        // While the server is away the reader stands, and so does the writer.
        if (!write_until(p, written, read + lead_frames(c) * stride) && !play::server_away(c)) {
            out.failure = "the library gave no write position";
            break;
        }
        p.progress.update(c, read / stride, out.stale_frames);
        wake = std::max(wake + play::period_ns(c), play::now_ns() - play::period_ns(c));
        play::sleep_until(wake);
    }
    out.frames_written = std::min<uint64_t>(written / stride, p.sound.frames());
    return out;
}
