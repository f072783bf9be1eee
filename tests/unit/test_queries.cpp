// SPDX-License-Identifier: MIT
// The format and period queries: their sources of values (a client's format
// record or the configuration, the depth always the latter) and the rounding
// of the period in time.
#include "unit_support.h"

#include <cerrno>

using zulo_test::PreparedClient;

namespace {

class Queries : public zulo_test::DefaultConfig {};

struct PeriodCase {
    int32_t fpc, rate;
    int64_t wrt; // ceil(fpc * 1e7 / rate)
};

// From the configuration (no client) and from a record built with the same
// values: the same answers.
TEST_F(Queries, PeriodInTimeRoundsUp)
{
    const PeriodCase cases[] = {
        {64, 44100, 14513}, {128, 44100, 29025}, {256, 44100, 58050}, {441, 44100, 100000}, {1024, 44100, 232200},
        {1, 44100, 227},    {0, 44100, 0},       {64, 48000, 13334},  {-1, 44100, -226},
    };
    for (const PeriodCase &p : cases) {
        SCOPED_TRACE(std::to_string(p.fpc) + " frames at " + std::to_string(p.rate));
        zulo_config->fpc = p.fpc;
        zulo_config->rate = p.rate;
        EXPECT_EQ(zulopw_format_period_wrt(nullptr), p.wrt);
        EXPECT_EQ(zulopw_format_period_fpc(nullptr), p.fpc);

        PreparedClient client(uint32_t(p.rate), 2);
        zulo_config_init(nullptr);
        EXPECT_EQ(zulopw_format_period_wrt(&client.c), p.wrt);
        EXPECT_EQ(zulopw_format_period_fpc(&client.c), p.fpc);
    }
}

// No period without a rate: 0, also where the quotient would be NaN.
TEST_F(Queries, PeriodWithoutARateIsZero)
{
    for (int32_t rate : {0, -1, -44100, INT32_MIN})
        for (int32_t fpc : {64, 0, -1}) {
            SCOPED_TRACE(std::to_string(fpc) + " frames at " + std::to_string(rate));
            zulo_config->rate = rate;
            zulo_config->fpc = fpc;
            EXPECT_EQ(zulopw_format_period_wrt(nullptr), 0);
        }
    zulo_config_init(nullptr);
    PreparedClient rateless(0, 2);
    EXPECT_EQ(zulopw_format_period_wrt(&rateless.c), 0);
    PreparedClient beyond_int32(0x80000000u, 1); // reads as a negative rate
    EXPECT_EQ(zulopw_format_period_wrt(&beyond_int32.c), 0);
}

TEST_F(Queries, IsSupportedWithoutAClient)
{
    EXPECT_EQ(zulopw_format_is_supported(44100, 2, 16, nullptr), 0);
    EXPECT_EQ(zulopw_format_is_supported(48000, 2, 16, nullptr), -1);
    EXPECT_EQ(zulopw_format_is_supported(44100, 1, 16, nullptr), -1);
    EXPECT_EQ(zulopw_format_is_supported(44100, 2, 24, nullptr), -1);
    zulo_config->channels = 1;
    zulo_config->depth = 24;
    EXPECT_EQ(zulopw_format_is_supported(44100, 1, 24, nullptr), 0);
}

// Rate and channels come from the record, the depth from the configuration,
// although the record carries 16-bit samples.
TEST_F(Queries, IsSupportedTakesTheDepthFromTheConfiguration)
{
    zulo_config->depth = 24;
    PreparedClient client(44100, 2);
    EXPECT_EQ(zulopw_format_is_supported(44100, 2, 16, &client.c), -1);
    EXPECT_EQ(zulopw_format_is_supported(44100, 2, 24, &client.c), 0);

    zulo_config->channels = 1;
    zulo_config->rate = 48000;
    EXPECT_EQ(zulopw_format_is_supported(44100, 2, 24, &client.c), 0) << "the record keeps its rate and channels";
    EXPECT_EQ(zulopw_format_is_supported(48000, 1, 24, &client.c), -1);
    EXPECT_EQ(zulopw_format_is_supported(48000, 1, 24, nullptr), 0);
    zulo_config->depth = 16;
    EXPECT_EQ(zulopw_format_is_supported(44100, 2, 24, &client.c), -1) << "a later depth reaches the client at once";
}

TEST_F(Queries, RecordKeepsTheFpcItWasBuiltWith)
{
    PreparedClient client;
    zulo_config->fpc = 256;
    EXPECT_EQ(zulopw_format_period_fpc(&client.c), 64);
    EXPECT_EQ(zulopw_format_period_fpc(nullptr), 256);
    EXPECT_EQ(zulopw_format_period_wrt(&client.c), 14513);
    EXPECT_EQ(zulopw_format_period_wrt(nullptr), 58050);
}

// A destroyed record has no format record; the queries must not read it.
TEST_F(Queries, DestroyedRecord)
{
    PreparedClient client;
    zulopw_destroy_buffer(&client.c);
    ASSERT_EQ(client.c.format, nullptr);
    EXPECT_EQ(zulopw_format_is_supported(44100, 2, 16, &client.c), -1);
    EXPECT_EQ(zulopw_format_is_supported(0, 0, 16, &client.c), -1);
    EXPECT_EQ(zulopw_format_period_fpc(&client.c), 0);
    EXPECT_EQ(zulopw_format_period_wrt(&client.c), 0);
    EXPECT_EQ(zulopw_next_cycle_frames(&client.c), 0);
    EXPECT_EQ(zulopw_get_rate(&client.c), 0);
    EXPECT_EQ(zulopw_get_channels(&client.c), 0);
    EXPECT_EQ(zulopw_use_direct_path(&client.c), -EINVAL);
}

// Before any cycle the next one is expected to take the period the client
// asked for; without a client there is no cycle at all.
TEST_F(Queries, NextCycleFramesBeforeTheFirstCycleIsFpc)
{
    zulo_config->fpc = 256;
    PreparedClient client;
    EXPECT_EQ(zulopw_next_cycle_frames(&client.c), 256);
    int32_t frames = -1;
    EXPECT_EQ(zulo_test::stdout_of([&] { frames = zulopw_next_cycle_frames(nullptr); }),
              "zulopw_next_cycle_frames: no client\n");
    EXPECT_EQ(frames, 0);
}

// The host header's setters: within the client's limits they set the next
// client's configuration; outside them a line, -EINVAL, nothing changed.
TEST_F(Queries, ConfigurationSetters)
{
    struct Case {
        int (*set)(int32_t);
        const char *who;
        int32_t zulo_config_record::*field;
        int32_t low, high;
    };
    const Case cases[] = {
        {zulo_config_set_rate, "zulo_config_set_rate", &zulo_config_record::rate, 1, 768000},
        {zulo_config_set_channels, "zulo_config_set_channels", &zulo_config_record::channels, 1, 64},
        {zulo_config_set_fpc, "zulo_config_set_fpc", &zulo_config_record::fpc, 1, 8192},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.who);
        for (int32_t good : {c.low, c.high}) {
            EXPECT_EQ(zulo_test::stdout_of([&] { EXPECT_EQ(c.set(good), 0); }), "");
            EXPECT_EQ(zulo_config->*c.field, good);
        }
        for (int32_t bad : {c.low - 1, c.high + 1, -1, INT32_MIN, INT32_MAX}) {
            SCOPED_TRACE(bad);
            const std::string line = zulo_test::stdout_of([&] { EXPECT_EQ(c.set(bad), -EINVAL); });
            EXPECT_EQ(line.rfind(std::string(c.who) + ": " + std::to_string(bad) + " is outside", 0), 0u) << line;
            EXPECT_EQ(zulo_config->*c.field, c.high);
        }
    }
    PreparedClient client(96000, 6);
    EXPECT_EQ(zulopw_get_rate(&client.c), 96000);
    EXPECT_EQ(zulopw_get_channels(&client.c), 6);
}

// A null client: a line naming the call, and the failure value.
TEST_F(Queries, HostCallsWithoutAClient)
{
    int32_t got = 1;
    EXPECT_EQ(zulo_test::stdout_of([&] { got = zulopw_get_rate(nullptr); }), "zulopw_get_rate: no client\n");
    EXPECT_EQ(got, 0);
    EXPECT_EQ(zulo_test::stdout_of([&] { got = zulopw_get_channels(nullptr); }), "zulopw_get_channels: no client\n");
    EXPECT_EQ(got, 0);
    EXPECT_EQ(zulo_test::stdout_of([&] { got = zulopw_use_direct_path(nullptr); }),
              "zulopw_use_direct_path: no client\n");
    EXPECT_EQ(got, -EINVAL);
}

// The direct path's switch installs its process callback.
TEST_F(Queries, UseDirectPathInstallsItsProcessCallback)
{
    PreparedClient client;
    EXPECT_EQ(zulopw_use_direct_path(&client.c), 0);
    EXPECT_EQ(client.c.events.process, process_spoofed_loop);
}

} // namespace
