// SPDX-License-Identifier: MIT
// Audio and output helpers of the cycle tests.
//
// Test audio has 4-byte frames, each holding its own number plus one as a
// little-endian 32-bit value: never zero (so it differs from silence) and
// never repeating, so a frame lost, doubled or out of order shows.
#pragma once

#include "library_stdout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace audio {

constexpr uint32_t frame_bytes = 4;

inline void write_frames(void *dst, uint32_t first, uint32_t count)
{
    auto *out = static_cast<uint8_t *>(dst);
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t value = first + i + 1;
        memcpy(out + size_t(i) * frame_bytes, &value, frame_bytes);
    }
}

// Numbers of the frames in bytes (0-based, as written); silence reads as -1.
inline std::vector<int64_t> frame_numbers(const std::vector<uint8_t> &bytes)
{
    std::vector<int64_t> numbers(bytes.size() / frame_bytes);
    for (size_t i = 0; i < numbers.size(); i++) {
        uint32_t value;
        memcpy(&value, bytes.data() + i * frame_bytes, frame_bytes);
        numbers[i] = int64_t(value) - 1;
    }
    return numbers;
}

// first, first + 1, ..., first + count - 1.
inline std::vector<int64_t> run(int64_t first, size_t count)
{
    std::vector<int64_t> numbers(count);
    for (size_t i = 0; i < count; i++)
        numbers[i] = first + int64_t(i);
    return numbers;
}

inline bool all_zero(const std::vector<uint8_t> &bytes)
{
    for (uint8_t b : bytes)
        if (b)
            return false;
    return true;
}

using zulo::test::stdout_of;

} // namespace audio
