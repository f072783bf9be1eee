// SPDX-License-Identifier: MIT
// Bounds on how long a call of the library may take, checked by the test
// itself rather than by the ctest timeout: a call still running past its
// bound is a failure named at once, and the program ends there (a thread
// stuck in the library cannot be taken back, and waiting on it would only
// hang until the timeout).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

namespace bounded {

// Fails and ends the program when `future` is not ready within `bound`.
template <typename T> void ready_within(std::future<T> &future, std::chrono::milliseconds bound, const char *what)
{
    if (future.wait_for(bound) == std::future_status::ready)
        return;
    // Also on stderr: standard output may be captured by the test just now.
    fprintf(stderr, "%s did not return within %lld ms\n", what, static_cast<long long>(bound.count()));
    ADD_FAILURE() << what << " did not return within " << bound.count() << " ms";
    fflush(stdout);
    std::_Exit(EXIT_FAILURE);
}

// Runs f on a thread of its own, at most `bound` long (see ready_within).
template <typename F> auto returns_within(std::chrono::milliseconds bound, const char *what, F f)
{
    auto future = std::async(std::launch::async, f);
    ready_within(future, bound, what);
    return future.get();
}

} // namespace bounded
