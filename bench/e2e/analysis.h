// SPDX-License-Identifier: MIT
// What one client's run looked like at the sink: the capture's frames
// checked against the signal the client played, and its releases matched
// with the frames' arrival.
#pragma once

#include "graph_watch.h"

#include <cstdint>
#include <string>
#include <vector>

struct Release {
    int64_t first_frame, t_ns;
};

// Reads a host's release log (pairs of int64); empty when there is none.
std::vector<Release> read_release_log(const std::string &path);

struct SinkAnalysis {
    int64_t heard = 0;          // distinct frames of the signal that reached the sink
    int64_t lost = 0;           // frames the client played that never reached it
    int64_t repeated = 0;       // frames that came again or out of order
    int64_t silence = 0;        // silent frames inserted between the first and the last frame of the signal
    int64_t garbled = 0;        // frames that are neither the signal nor silence
    int64_t capture_gaps = 0;   // cycles the capture itself missed (should be 0)
    int64_t first_sound_ns = -1; // from the launch to the first frame's arrival
    std::vector<int64_t> latency_ns; // release to arrival, one per release after the warm-up
};

// played: frames the client played; t_launch: when the runner started it.
SinkAnalysis analyse(const std::vector<CaptureCycle> &cycles, const std::vector<int64_t> &frames,
                     int64_t capture_delay_ns, int64_t played, int64_t t_launch,
                     const std::vector<Release> &releases);

struct Spread {
    double p50 = 0, p99 = 0;
    size_t n = 0;
};
Spread spread(std::vector<int64_t> v);
