// SPDX-License-Identifier: MIT
// Arrivals of marker_signal's markers in a capture that went through a
// resampler: each marker is the loudest frame near its place, and which
// marker it is follows from the release times (markers are further apart
// than any hand-over latency: the marker a frame carries is the last one
// released before it arrived).
#pragma once

#include "analysis.h"
#include "graph_watch.h"

#include <cstdint>
#include <vector>

// Capture positions (into the level log) of the markers' peaks, in order.
std::vector<uint64_t> find_markers(const std::vector<float> &levels);

// The recorded cycle that holds a capture position, and the position's
// offset in it; null when none does.
const CaptureCycle *cycle_at(const std::vector<CaptureCycle> &cycles, uint64_t position, uint32_t &offset);

// A block of the signal handed over at t_ns, from its first frame on.
struct Handover {
    int64_t first_frame, t_ns;
};

// For each marker that arrived: the marker's handover (the last one with a
// marker released before the arrival) and the latency of that block's
// first frame, arrival less the marker's place in the block, less t_ns.
// Each marker counts once.
struct MarkerLatency {
    size_t handover;          // index into the handovers
    int64_t capture_cycle_ns; // the graph time of the capture cycle the marker came in
    int64_t latency_ns;
};
std::vector<MarkerLatency> marker_latencies(const std::vector<CaptureCycle> &cycles, const std::vector<float> &levels,
                                            int64_t capture_delay_ns, const std::vector<Handover> &handovers,
                                            int64_t from_frame = 0);

// SinkAnalysis of a resampled capture: silence is the exactly silent frames
// inside the run (a resampler keeps silence silent), lost the frames played
// that the run is short of, latency per marker; repeated and garbled stay 0.
SinkAnalysis analyse_markers(const std::vector<CaptureCycle> &cycles, const std::vector<float> &levels,
                             int64_t capture_delay_ns, int64_t played, int64_t t_launch,
                             const std::vector<Release> &releases);
