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
