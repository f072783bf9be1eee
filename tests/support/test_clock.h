// SPDX-License-Identifier: MIT
// A clock's reading in nanoseconds, for the tests that time a wait or count
// a thread's CPU.
#pragma once

#include <cstdint>
#include <ctime>

namespace zulo::test {

inline int64_t clock_ns(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline int64_t monotonic_ns() { return clock_ns(CLOCK_MONOTONIC); }

} // namespace zulo::test
