// SPDX-License-Identifier: MIT
#include "markers.h"

#include "arrival.h"
#include "signal.h"

#include <algorithm>
#include <set>

// Works from the level of each captured frame. analyse_markers drives the rest: it counts missed
// cycles, finds the run of sound, then hands the releases to marker_latencies, which takes each
// peak from find_markers, its cycle from cycle_at and its time from arrival_ns. Positions index
// the levels and are counted on the same scale as each cycle's first frame. The lookups are binary
// searches, so cycles must be ordered by first frame and handovers by time. No state is kept
// between calls.
std::vector<uint64_t> find_markers(const std::vector<float> &levels)
{
    std::vector<uint64_t> out;
    // Within a quarter spacing of a marker's first loud frame, its peak.
    const uint64_t window = uint64_t(marker_signal::spacing / 4);
    for (uint64_t i = 0; i < levels.size(); i++) {
        if (levels[i] < marker_signal::detect_level)
            continue;
        uint64_t peak = i;
        const uint64_t end = std::min<uint64_t>(levels.size(), i + window);
        for (uint64_t j = i; j < end; j++)
            if (levels[j] > levels[peak])
                peak = j;
        out.push_back(peak);
        i = end;
    }
    return out;
}

// The first cycle that starts after the position is found, so the one before it is the only
// candidate. With 64-frame cycles at 0 and 128, position 70 picks the cycle at 0 and fails the
// range check. offset is written only on success.
const CaptureCycle *cycle_at(const std::vector<CaptureCycle> &cycles, uint64_t position, uint32_t &offset)
{
    auto it = std::upper_bound(cycles.begin(), cycles.end(), position,
                               [](uint64_t p, const CaptureCycle &c) { return p < c.first; });
    if (it == cycles.begin())
        return nullptr;
    --it;
    if (position >= it->first + it->frames)
        return nullptr;
    offset = uint32_t(position - it->first);
    return &*it;
}

std::vector<MarkerLatency> marker_latencies(const std::vector<CaptureCycle> &cycles, const std::vector<float> &levels,
                                            int64_t capture_delay_ns, const std::vector<Handover> &handovers,
                                            int64_t from_frame)
{
    // The handovers that carry a marker, with the marker's frame.
    struct Carrier {
        size_t handover;
        int64_t marker;
    };
    std::vector<Carrier> carriers;
    for (size_t h = 0; h < handovers.size(); h++) {
        const int64_t first = handovers[h].first_frame;
        const int64_t end = h + 1 < handovers.size() ? handovers[h + 1].first_frame : first + marker_signal::spacing;
        // Rounds up to a multiple of spacing; a block that starts on a multiple keeps its own
        // first frame. A block shorter than spacing may hold no marker and is then left out.
        const int64_t marker = (first + marker_signal::spacing - 1) / marker_signal::spacing * marker_signal::spacing;
        if (marker < end && marker >= from_frame)
            carriers.push_back({h, marker});
    }
    std::vector<MarkerLatency> out;
    std::set<size_t> used;
    for (uint64_t position : find_markers(levels)) {
        uint32_t offset = 0;
        const CaptureCycle *c = cycle_at(cycles, position, offset);
        if (!c)
            continue;
        const int64_t arrival = arrival_ns(*c, offset, capture_delay_ns);
        auto it = std::upper_bound(carriers.begin(), carriers.end(), arrival, [&](int64_t t, const Carrier &c) {
            return t < handovers[c.handover].t_ns;
        });
        if (it == carriers.begin())
            continue;
        --it;
        // A second peak that maps to the same handover is dropped, so the earliest one gives the
        // latency.
        if (!used.insert(it->handover).second)
            continue;
        const Handover &h = handovers[it->handover];
        // Multiplied before dividing to keep the precision: 441 frames into a block at 44100 Hz
        // are 10000000 ns.
        const int64_t in_block_ns = (it->marker - h.first_frame) * 1000000000 / test_signal::rate;
        out.push_back({it->handover, c->now_ns, arrival - in_block_ns - h.t_ns});
    }
    return out;
}

SinkAnalysis analyse_markers(const std::vector<CaptureCycle> &cycles, const std::vector<float> &levels,
                             int64_t capture_delay_ns, int64_t played, int64_t t_launch,
                             const std::vector<Release> &releases)
{
    SinkAnalysis a;
    // The capture's frames are resampled, its ticks the graph's: a missed
    // cycle is a step of the ticks well over the usual one.
    std::vector<uint64_t> steps;
    for (size_t c = 1; c < cycles.size(); c++)
        steps.push_back(cycles[c].ticks - cycles[c - 1].ticks);
    if (!steps.empty()) {
        std::vector<uint64_t> sorted = steps;
        std::nth_element(sorted.begin(), sorted.begin() + std::ptrdiff_t(sorted.size() / 2), sorted.end());
        // The median, so a few long steps don't shift it. With a usual step of 1024, 1536 is not a
        // gap and 1537 is.
        const uint64_t usual = sorted[sorted.size() / 2];
        for (uint64_t step : steps)
            a.capture_gaps += step * 2 > usual * 3;
    }
    int64_t first = -1, last = -1;
    for (size_t i = 0; i < levels.size(); i++)
        if (levels[i] != 0.0f) {
            if (first < 0)
                first = int64_t(i);
            last = int64_t(i);
        }
    if (first < 0) {
        a.lost = played;
        return a;
    }
    for (int64_t i = first; i <= last; i++)
        a.silence += levels[size_t(i)] == 0.0f;
    // A run from 100 to 1099 with 40 silent frames has 960 heard; of 1000 played, 40 are lost.
    a.heard = std::min<int64_t>(played, last - first + 1 - a.silence);
    a.lost = played - a.heard;
    uint32_t offset = 0;
    if (const CaptureCycle *c = cycle_at(cycles, uint64_t(first), offset))
        a.first_sound_ns = arrival_ns(*c, offset, capture_delay_ns) - t_launch;

    std::vector<Handover> handovers;
    for (const Release &r : releases)
        handovers.push_back({r.first_frame, r.t_ns});
    // Skips the first second of the signal, or the first quarter when that is shorter.
    const int64_t warm_up = std::min<int64_t>(test_signal::rate, played / 4);
    for (const MarkerLatency &m : marker_latencies(cycles, levels, capture_delay_ns, handovers, warm_up))
        a.latency_ns.push_back(m.latency_ns);
    return a;
}
