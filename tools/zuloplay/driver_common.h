// SPDX-License-Identifier: MIT
// What the drivers of the transfer profiles share: the clock, the client's
// numbers, the file's bytes, and the reasons a run ends early.
#pragma once

#include "progress.h"
#include "sound_stream.h"

#include <zuloton-pw/zuloton-pw.h>

#include <cstdint>
#include <string>

// A created client (not started yet) and the audio it is to play. A driver
// starts the client, feeds it until the file has played or a stop was
// requested, and returns; the caller stops and destroys the client.
struct Playback {
    zulopw_client *client;
    zulo::SoundStream &sound; // read in order, as it plays
    Progress &progress;
};

struct Outcome {
    uint64_t frames_written = 0; // frames of the file handed to the library
    uint64_t stale_frames = 0;   // cursor profiles: frames the reader reached before the writer did
    std::string failure;         // why the run ended early; empty when it played or was stopped
};

namespace play {

// Linking a new stream to a sink takes a session manager a moment; a run
// whose first cycle has not come by then gives up.
constexpr int64_t first_cycle_timeout_ns = 10'000'000'000;
// Silence that follows the file's last frame, so that the file has left the
// stream and the graph before the client stops (which drops what is still
// pending): 50 ms, and at least four periods.
constexpr int64_t closing_silence_ns = 50'000'000;
constexpr uint64_t closing_periods = 4;

int64_t now_ns();
// Sleeps until an instant of CLOCK_MONOTONIC.
void sleep_until(int64_t deadline_ns);

zulopw_stats stats_of(const zulopw_client *client);
uint32_t stride_of(const zulopw_client *client);
uint32_t fpc_of(const zulopw_client *client);
int64_t period_ns(const zulopw_client *client);
uint64_t closing_frames(const zulopw_client *client);
// Frames a host may write at a position that a get returned (one second).
uint32_t room_frames(const zulopw_client *client);

// Copies bytes [from, from + count) of the sound to dst, zeros past its end;
// from goes forward from call to call (SoundStream::copy).
void copy_bytes(zulo::SoundStream &sound, uint64_t from, uint64_t count, uint8_t *dst);

// A server that went away gets this long to come back: the library
// reconnects by itself, and the host waits meanwhile, its file where it was.
constexpr int64_t server_away_timeout_ns = 60'000'000'000;

// A failure line when the run cannot go on, else an empty string: no
// cycle within first_cycle_timeout_ns of `started_ns`, or a stream lost for
// longer than server_away_timeout_ns.
std::string check_stream(const zulopw_client *client, int64_t started_ns);
// True while the stream is lost (the server went away): gets give null and
// the host waits.
bool server_away(const zulopw_client *client);
// check_stream's part about a lost stream.
std::string check_away(const zulopw_client *client);

// The realtime side's read cursor of the cursor profiles, as a running
// count of bytes read since zulopw_start set it; the cursor wraps at `wrap`
// bytes (twin_cursor: `capacity`; audio_format: ZULOPW_LOOP_BYTES). The
// cursor is the realtime thread's; it is only ever loaded atomically here.
// Call bytes() more often than once per lap (ten seconds of stereo).
class ReadCursor {
public:
    ReadCursor(const zulopw_client *client, uint32_t wrap);
    uint64_t bytes();
    // Where zulopw_start puts the cursor: one period before the wrap point,
    // so the first period played is the ring's last one.
    static uint32_t start_position(const zulopw_client *client);

private:
    const zulopw_client *client_;
    uint32_t wrap_;
    uint32_t last_;
    uint64_t total_ = 0;
};

} // namespace play
