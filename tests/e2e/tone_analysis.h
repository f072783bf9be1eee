// SPDX-License-Identifier: MIT
// Measures a captured sine tone: its frequency, its peak and its continuity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace e2e {

struct ToneReport {
    size_t frames = 0;        // from the first to the last sounding frame
    double frequency_hz = 0;  // from the zero crossings, interpolated
    int peak = 0;             // largest magnitude
    size_t gaps = 0;          // runs of silence inside the tone
    size_t gap_frames = 0;
    size_t jumps = 0;         // steps steeper than the sine can make (lost audio)
    size_t channel_mismatches = 0; // frames whose channels differ

    size_t discontinuities() const { return gaps + jumps; }
};

// samples: interleaved, channels per frame; the tone is read from channel 0
// and the other channels are compared with it. max_step: the largest step
// between neighbouring samples that the tone itself makes.
ToneReport analyse_tone(const std::vector<int16_t> &samples, int channels, int rate, int max_step);

} // namespace e2e
