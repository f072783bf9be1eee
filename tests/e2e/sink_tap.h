// SPDX-License-Identifier: MIT
// The sink's audio with the graph's time of each cycle, for tests that set
// the time a frame is heard against what the library said beforehand.
//
// A capture stream of the sink at the graph's own rate (no resampler of its
// own) keeps every cycle's left channel and time. The sink plays a cycle's
// frames from the end of that cycle on (as a device would), so a sample at
// offset o of a capture cycle of q frames at time t is heard at
//   t - capture delay + (q + o) / rate,
// where the capture delay (the capture cycle's time minus that of the cycle
// that played the frame) is measured by a reference stream that writes a
// step at a known cycle in its realtime callback.
//
// Markers are steps from silence to a steady level: through a resampler a
// step keeps its edge, which is found where the level first crosses its
// half (between two samples, interpolated).
#pragma once

#include "pw_client.h"
#include "recording_gate.h"
#include "sink_stream.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace e2e {

class SinkTap {
public:
    // rate: the graph's rate; seconds: the most a recording holds.
    SinkTap(int rate, double seconds);
    SinkTap(const SinkTap &) = delete;
    SinkTap &operator=(const SinkTap &) = delete;
    const std::string &error() const { return error_; }

    void start_recording();
    void stop_recording() { gate_.close(); }

    // Measures the capture delay with a reference stream (steps every
    // 100 ms for `seconds`). False when no step came through.
    bool calibrate(double seconds = 1.0);
    int64_t capture_delay_ns() const { return capture_delay_ns_; }
    int rate() const { return rate_; }
    // Frames of the graph's cycle, as the last recording saw it (0: none).
    uint32_t quantum() const { return cycles_.empty() ? 0 : cycles_.back().frames; }
    // The left channel of the last recording, every sample of it.
    const std::vector<float> &left() const { return left_; }

    // The times (CLOCK_MONOTONIC) at which the edges of the recorded steps
    // are heard, in order; an edge is a rise past half of `level` (0..1)
    // after at least `quiet` silent samples.
    std::vector<int64_t> heard_edges(float level, uint32_t quiet = 32) const;

private:
    struct Cycle {
        int64_t now_ns;
        uint32_t frames;
        uint64_t first;
    };
    static void on_capture(void *data, pw_stream *stream);
    // The capture of the sink or the reference into it, at the graph's rate.
    zulo::test::SinkStreamSpec stream_spec(const char *name, bool capture) const;
    // Edges of the recording, in the capture's own time (no delay taken off).
    std::vector<int64_t> edges(float level, uint32_t quiet) const;

    const int rate_;
    std::string error_;
    zulo::test::RecordingGate gate_;
    std::vector<Cycle> cycles_;
    std::vector<float> left_;
    int64_t capture_delay_ns_ = 0;
    zulo::test::PwClient client_{"tap", true};
    std::unique_ptr<zulo::test::SinkStream> capture_; // last: it goes first, so no cycle outlives the rest
};

} // namespace e2e
