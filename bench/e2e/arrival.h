// SPDX-License-Identifier: MIT
// When a frame of the test signal arrived at the sink.
//
// A frame arrives at the sink in the graph cycle that hands it to the sink;
// the sink has it at the end of that cycle, offset frames into the next
// period, which is when a device would start to play it. The capture sees
// that cycle's audio capture_delay_ns later (its own delay, measured by
// GraphWatch::calibrate), so the arrival is
//
//   capture cycle time - capture delay + (cycle frames + offset) / rate.
//
// A host that writes its frame at the very start of the cycle that plays it
// thus sees one period: the floor.
#pragma once

#include "graph_watch.h"
#include "signal.h"

#include <cstdint>
#include <vector>

inline int64_t arrival_ns(const CaptureCycle &c, uint32_t offset, int64_t capture_delay_ns)
{
    return c.now_ns - capture_delay_ns + (int64_t(c.frames) + offset) * 1000000000 / test_signal::rate;
}

// Where each frame index first appeared in a recording.
class ArrivalIndex {
public:
    struct Place {
        uint32_t cycle, offset;
    };

    ArrivalIndex(const std::vector<CaptureCycle> &cycles, const std::vector<int64_t> &frames)
    {
        int64_t top = -1;
        for (int64_t f : frames)
            top = f > top ? f : top;
        places.assign(size_t(top + 1), Place{missing, 0});
        for (uint32_t c = 0; c < cycles.size(); c++)
            for (uint32_t i = 0; i < cycles[c].frames; i++) {
                const int64_t f = frames[cycles[c].first + i];
                if (f >= 0 && places[size_t(f)].cycle == missing)
                    places[size_t(f)] = Place{c, i};
            }
    }
    const Place *find(int64_t index) const
    {
        if (index < 0 || index >= int64_t(places.size()) || places[size_t(index)].cycle == missing)
            return nullptr;
        return &places[size_t(index)];
    }

private:
    static constexpr uint32_t missing = UINT32_MAX;
    std::vector<Place> places;
};
