// SPDX-License-Identifier: MIT
// Helpers of the unit tests: standard output of a call, a configuration
// restored around each test, and client records of the test's own.
#pragma once

#include <zuloton-pw/zuloton-pw.h>

#include "library_stdout.h"

#include <gtest/gtest.h>

#include <string>

namespace zulo_test {

using zulo::test::stdout_of;

inline int lines_in(const std::string &text)
{
    int n = 0;
    for (char ch : text)
        n += ch == '\n';
    return n;
}

// Every test starts and ends with the defaults, the active profile included.
class DefaultConfig : public testing::Test {
protected:
    void SetUp() override { zulo_config_init(nullptr); }
    void TearDown() override { zulo_config_init(nullptr); }
};

inline spa_audio_info_raw s16_info(uint32_t rate, uint32_t channels)
{
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_S16_LE;
    info.rate = rate;
    info.channels = channels;
    return info;
}

// A zeroed record taken through zulopw_init_buffer, as a host builds one;
// its buffers are released when it goes out of scope.
struct PreparedClient {
    zulopw_client c{};

    explicit PreparedClient(uint32_t rate = 44100, uint32_t channels = 2,
                            spa_audio_format format = SPA_AUDIO_FORMAT_S16_LE)
    {
        spa_audio_info_raw info = s16_info(rate, channels);
        info.format = format;
        zulopw_init_buffer(&c, info);
    }
    ~PreparedClient() { zulopw_destroy_buffer(&c); }
    PreparedClient(const PreparedClient &) = delete;
    PreparedClient &operator=(const PreparedClient &) = delete;
};

} // namespace zulo_test
