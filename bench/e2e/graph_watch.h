// SPDX-License-Identifier: MIT
// The runner's own view of the private PipeWire graph: a capture stream of
// the sink that decodes every frame that reaches it (with the graph time of
// its cycle), a reference stream that measures the capture's own delay, and
// a listener of PipeWire's profiler for the graph's xrun count and each
// node's timing per cycle.
#pragma once

#include "profiler_reader.h"
#include "pw_client.h"
#include "recording_gate.h"
#include "sink_stream.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// One cycle as the capture saw it: the graph's time of the cycle (the
// driver's clock, CLOCK_MONOTONIC), its position in frames, and where its
// frames start in the frame log.
struct CaptureCycle {
    int64_t now_ns;
    uint64_t ticks;
    uint32_t frames;
    uint64_t first; // index into GraphWatch::frames()
};

// What the profiler reported about one node over a recording window.
struct NodeTimes {
    uint64_t cycles = 0;
    uint64_t not_finished = 0;     // cycles that ended before the node finished (its xruns)
    std::vector<int64_t> busy_ns;  // awake -> finish: the node's time in its process callback
    std::vector<int64_t> wake_ns;  // signal -> awake: how long the node took to wake up
};

struct ProfilerWindow {
    int64_t driver_xruns = 0; // increase of the driver's xrun count
    bool seen = false;        // the profiler reported during the window
    uint64_t cycles = 0;      // the driver's cycles
    uint64_t late_cycles = 0; // cycles that ended with a follower not finished
    int64_t driver_busy_ns = 0, cycle_ns = 0; // the driver's awake -> finish, and the cycles' durations, summed
    std::map<std::string, NodeTimes> nodes;
};

// The capture's delay and the floor of the hand-off latency, from a stream
// that writes its frames in its realtime callback.
struct Calibration {
    bool ok = false;
    int64_t capture_delay_ns = 0; // capture cycle time minus the time of the cycle that played the frame
    std::vector<int64_t> floor_ns; // release (in the callback) to arrival, per cycle (per marker)
};

class GraphWatch {
public:
    // markers: the clients play marker_signal (a graph that resamples);
    // the capture keeps each frame's left level instead of its index.
    GraphWatch(const std::string &sink, int32_t fpc, int64_t max_frames, bool markers = false);
    const std::string &error() const { return error_; }

    // A recording window: start clears the logs, stop ends it.
    void start_recording();
    void stop_recording() { gate_.close(); }
    const std::vector<CaptureCycle> &cycles() const { return cycles_; }
    const std::vector<int64_t> &frames() const { return frames_; } // decoded indices (test_signal)
    const std::vector<float> &levels() const { return levels_; }   // left levels (marker_signal)
    bool markers() const { return markers_; }
    uint64_t dropped() const { return dropped_; }                  // not recorded: the logs were full
    ProfilerWindow profiler_window();

    Calibration calibrate(double seconds);

    static constexpr const char *capture_name = "zulo-bench-capture";
    static constexpr const char *reference_name = "zulo-bench-reference";

private:
    struct Reference;
    static void on_capture(void *data, pw_stream *stream);
    void on_profile(const zulo::test::ProfilerRecord &r);
    zulo::test::SinkStreamSpec stream_spec(const char *name, bool capture) const;

    std::string error_;
    const std::string sink_;
    const int32_t fpc_;
    const bool markers_;

    zulo::test::RecordingGate gate_;
    std::vector<CaptureCycle> cycles_;
    std::vector<int64_t> frames_;
    std::vector<float> levels_;
    uint64_t dropped_ = 0;

    // Profiler state, touched on the thread loop only (or with it locked).
    int64_t driver_xruns_ = -1, window_start_xruns_ = -1;
    ProfilerWindow window_;

    zulo::test::PwClient client_{"bench-watch", true, true};
    // Last: they go first, so no cycle or record outlives the rest.
    std::unique_ptr<zulo::test::ProfilerReader> profiler_;
    std::unique_ptr<zulo::test::SinkStream> capture_;
};
