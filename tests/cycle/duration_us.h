// SPDX-License-Identifier: MIT
// A duration in whole microseconds, for the checks of how long a wait took:
// gtest prints a std::chrono::duration as its bytes.
#pragma once

#include <chrono>
#include <cstdint>

template <typename Duration> int64_t us(Duration d)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}
