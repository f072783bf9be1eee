// SPDX-License-Identifier: MIT
#include "analysis.h"

#include "arrival.h"

#include <algorithm>
#include <cstdio>

// Turns one run's capture into figures. read_release_log loads the client's releases as raw
// Release structs, so the writer must use the same layout, and a partial record at the end is
// dropped. analyse walks the captured frames in arrival order for silence, garbling and repeats,
// then goes through an ArrivalIndex to count heard frames and match releases with arrivals. spread
// condenses a list of values, such as those latencies, into two percentiles.
std::vector<Release> read_release_log(const std::string &path)
{
    std::vector<Release> out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return out;
    Release r;
    while (fread(&r, sizeof r, 1, f) == 1)
        out.push_back(r);
    fclose(f);
    return out;
}

SinkAnalysis analyse(const std::vector<CaptureCycle> &cycles, const std::vector<int64_t> &frames,
                     int64_t capture_delay_ns, int64_t played, int64_t t_launch,
                     const std::vector<Release> &releases)
{
    SinkAnalysis a;
    // A cycle at tick 1000 with 64 frames must be followed by tick 1064. One at 1192 counts as a
    // single gap, however much is missing.
    for (size_t c = 1; c < cycles.size(); c++)
        if (cycles[c].ticks != cycles[c - 1].ticks + cycles[c - 1].frames)
            a.capture_gaps++;

    // In arrival order: the span from the first to the last frame of the
    // signal, and what breaks its sequence inside it.
    int64_t first_pos = -1, last_pos = -1;
    for (size_t i = 0; i < frames.size(); i++)
        if (frames[i] >= 0) {
            if (first_pos < 0)
                first_pos = int64_t(i);
            last_pos = int64_t(i);
        }
    const ArrivalIndex arrivals(cycles, frames);
    if (first_pos < 0) {
        a.lost = played;
        return a;
    }
    int64_t previous = -1;
    for (int64_t i = first_pos; i <= last_pos; i++) {
        const int64_t f = frames[size_t(i)];
        if (f == test_signal::silence)
            a.silence++;
        else if (f == test_signal::unknown)
            a.garbled++;
        else {
            // previous holds the highest index so far, so arrivals 5, 3, 4, 6 count both 3 and 4
            // as repeated.
            if (f <= previous)
                a.repeated++;
            previous = std::max(previous, f);
        }
    }
    for (int64_t f = 0; f < played; f++)
        if (arrivals.find(f))
            a.heard++;
    a.lost = played - a.heard;

    for (size_t c = 0; c < cycles.size(); c++)
        if (first_pos < int64_t(cycles[c].first + cycles[c].frames)) {
            a.first_sound_ns =
                arrival_ns(cycles[c], uint32_t(first_pos - int64_t(cycles[c].first)), capture_delay_ns) - t_launch;
            break;
        }

    // The first second (or quarter of a short run) is start-up, not steady state.
    const int64_t warm_up = std::min<int64_t>(test_signal::rate, played / 4);
    for (const Release &r : releases) {
        if (r.first_frame < warm_up)
            continue;
        // A release whose first frame never arrived adds no sample.
        if (const ArrivalIndex::Place *at = arrivals.find(r.first_frame))
            a.latency_ns.push_back(arrival_ns(cycles[at->cycle], at->offset, capture_delay_ns) - r.t_ns);
    }
    return a;
}

Spread spread(std::vector<int64_t> v)
{
    Spread s;
    s.n = v.size();
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    // Both ranks round down: ten sorted values give index 4 for p50 and index 8 (from 8.91) for
    // p99.
    s.p50 = double(v[(v.size() - 1) / 2]);
    s.p99 = double(v[size_t(double(v.size() - 1) * 0.99)]);
    return s;
}
