// SPDX-License-Identifier: MIT
// The benchmark's test signal: stereo S16 in which every frame carries its
// own index, so that the capture at the sink can tell each frame apart and
// see what arrived late, twice, not at all, or as inserted silence.
//
// Frame i holds left = i mod 32767 + 1 (1..32767) and right = -(i / 32767) - 1
// (negative), so no frame of the signal is silence (0, 0). PipeWire converts
// S16 to F32 by a power-of-two scale, so the values come back exactly in an
// F32 capture.
#pragma once

#include <cmath>
#include <cstdint>

namespace test_signal {

constexpr int32_t rate = 44100;
constexpr int32_t channels = 2;
constexpr int32_t stride = channels * 2;

inline void encode(int64_t index, int16_t *frame)
{
    frame[0] = int16_t(index % 32767 + 1);
    frame[1] = int16_t(-(index / 32767) - 1);
}

enum : int64_t { silence = -1, unknown = -2 };

// The index of a captured F32 frame, or silence / unknown.
inline int64_t decode(float left, float right)
{
    if (left == 0.0f && right == 0.0f)
        return silence;
    const float l = left * 32768.0f, r = right * 32768.0f;
    if (l < 1.0f || r > -1.0f || l != std::nearbyint(l) || r != std::nearbyint(r))
        return unknown;
    return (int64_t(-r) - 1) * 32767 + (int64_t(l) - 1);
}

} // namespace test_signal

// The signal for a graph that resamples the stream, where no sample comes
// back as sent: a quiet tone on a constant offset (never silence: 1000 to
// 5000 on both channels) with a full-scale marker frame every `spacing`
// frames. A resampler keeps a marker the loudest point near its place, so
// its arrival is the peak of the capture there; exact silence stays exact.
namespace marker_signal {

constexpr int64_t spacing = 4410; // 100 ms: longer than any hand-over latency measured
constexpr int16_t marker_level = 30000;
constexpr float detect_level = 15000.0f / 32768.0f; // a peak above this is a marker

inline void encode(int64_t index, int16_t *frame)
{
    const int16_t v = index % spacing == 0
                          ? marker_level
                          : int16_t(3000 + std::lround(2000.0 * std::sin(2.0 * M_PI * double(index % 100) / 100.0)));
    frame[0] = frame[1] = v;
}

} // namespace marker_signal
