// SPDX-License-Identifier: MIT
// What a call printed on standard output, the library's deferred lines
// included: they are flushed before (so those of earlier calls stay out)
// and after (so those of the call are in).
#pragma once

#include <zuloton-pw/zuloton-pw.h>

#include <gtest/gtest.h>

#include <string>

namespace zulo::test {

template <typename F> std::string stdout_of(F &&f)
{
    zulo_lines_flush(1000);
    testing::internal::CaptureStdout();
    f();
    zulo_lines_flush(1000);
    return testing::internal::GetCapturedStdout();
}

} // namespace zulo::test
