// SPDX-License-Identifier: MIT
// The sample format: chosen in the file or in code, reset by every
// zulo_config_init, carried by a record built for it (stride, format) and
// answered by the format queries.
#include "unit_support.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

using zulo_test::stdout_of;

namespace {

class SampleFormat : public zulo_test::DefaultConfig {
protected:
    void TearDown() override
    {
        if (!path_.empty())
            unlink(path_.c_str());
        DefaultConfig::TearDown();
    }
    // Loads a configuration file of the given text; what the load printed.
    std::string load(const std::string &json)
    {
        if (path_.empty()) {
            char tmpl[] = "/tmp/zulo-format-XXXXXX";
            const int fd = mkstemp(tmpl);
            EXPECT_GE(fd, 0);
            close(fd);
            path_ = tmpl;
        }
        std::ofstream(path_) << json;
        return stdout_of([&] { zulo_config_init(path_.c_str()); });
    }
    std::string path_;
};

spa_audio_info_raw info_of(uint32_t format, uint32_t rate, uint32_t channels)
{
    spa_audio_info_raw info = zulo_test::s16_info(rate, channels);
    info.format = spa_audio_format(format);
    return info;
}

TEST_F(SampleFormat, ChosenInTheFile)
{
    EXPECT_EQ(zulopw_get_format(nullptr), ZULOPW_SAMPLE_S16LE) << "16-bit by default";
    const struct {
        const char *json;
        zulopw_sample_format format;
        const char *line;
    } cases[] = {
        {R"({"audio":{"format":"f32"}})", ZULOPW_SAMPLE_F32LE, "Updating audio format: 's16' -> 'f32'\n"},
        {R"({"audio":{"format":"s16"}})", ZULOPW_SAMPLE_S16LE, "Updating audio format: 's16' -> 's16'\n"},
        {R"({"audio":{"format":"F32"}})", ZULOPW_SAMPLE_S16LE,
         "parse_json: unknown sample format 'F32' (\"s16\" or \"f32\"); the format stays s16\n"},
        {R"({"audio":{"format":32}})", ZULOPW_SAMPLE_S16LE, "Invalid audio format: not a string; the format stays s16\n"},
        {R"({"audio":{"fpc":128}})", ZULOPW_SAMPLE_S16LE, "Updating audio fpc: '64' -> '128'\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(load(c.json), c.line);
        EXPECT_EQ(zulopw_get_format(nullptr), c.format);
        EXPECT_EQ(zulo_config->depth, 16) << "the depth stays the configuration's own";
    }
    load(R"({"audio":{"format":"f32"}})");
    zulo_config_init(nullptr);
    EXPECT_EQ(zulopw_get_format(nullptr), ZULOPW_SAMPLE_S16LE) << "every init starts from the defaults";
}

TEST_F(SampleFormat, ChosenInCode)
{
    const struct {
        const char *name;
        int result;
        zulopw_sample_format format;
    } cases[] = {
        {"f32", 0, ZULOPW_SAMPLE_F32LE}, {"s16", 0, ZULOPW_SAMPLE_S16LE}, {"float", -EINVAL, ZULOPW_SAMPLE_S16LE},
        {"", -EINVAL, ZULOPW_SAMPLE_S16LE}, {nullptr, -EINVAL, ZULOPW_SAMPLE_S16LE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        zulo_config_init(nullptr);
        int result = 1;
        const std::string line = stdout_of([&] { result = zulo_config_set_format(c.name); });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(line.empty(), c.result == 0) << line;
        EXPECT_EQ(zulopw_get_format(nullptr), c.format);
    }
    EXPECT_EQ(stdout_of([] { zulo_config_set_format(nullptr); }),
              "zulo_config_set_format: unknown sample format '(null)' (\"s16\" or \"f32\"); the format stays s16\n");
}

// A float record: four bytes a sample, one second of room, the wrap point
// in bytes as for 16-bit; the queries answer for 32-bit float from the
// record, and for the configuration's format without one.
TEST_F(SampleFormat, FloatRecordAndQueries)
{
    for (uint32_t channels : {1u, 2u, 6u, 64u}) {
        SCOPED_TRACE(std::to_string(channels) + " channels");
        zulopw_client c{};
        zulopw_init_buffer(&c, info_of(SPA_AUDIO_FORMAT_F32_LE, 44100, channels));
        ASSERT_NE(c.format, nullptr);
        EXPECT_EQ(c.format->stride, int32_t(channels * 4));
        EXPECT_EQ(c.format->info.format, uint32_t(SPA_AUDIO_FORMAT_F32_LE));
        EXPECT_EQ(ZULOPW_ROOM_BYTES(&c), 44100u * channels * 4);
        EXPECT_EQ(c.capacity, SAMPLE_BUFFER_CAPACITY);
        EXPECT_EQ(c.alloc_size, SAMPLE_BUFFER_CAPACITY + 44100u * channels * 4);
        EXPECT_EQ(c.read_pos, int32_t(SAMPLE_BUFFER_CAPACITY - 64 * channels * 4));
        EXPECT_EQ(zulopw_get_format(&c), ZULOPW_SAMPLE_F32LE);
        EXPECT_EQ(zulopw_format_is_supported(44100, int32_t(channels), 32, &c), 0);
        EXPECT_EQ(zulopw_format_is_supported(44100, int32_t(channels), 16, &c), -1);
        zulo_config->depth = 32;
        EXPECT_EQ(zulopw_format_is_supported(44100, int32_t(channels), 32, &c), 0);
        zulo_config->depth = 16;
        zulopw_destroy_buffer(&c);
        EXPECT_EQ(zulopw_get_format(&c), ZULOPW_SAMPLE_NONE);
    }
    // A 16-bit record answers as it always did, the depth from the configuration.
    zulopw_client s{};
    zulopw_init_buffer(&s, zulo_test::s16_info(44100, 2));
    EXPECT_EQ(s.format->stride, 4);
    EXPECT_EQ(zulopw_get_format(&s), ZULOPW_SAMPLE_S16LE);
    ASSERT_EQ(zulo_config_set_format("f32"), 0);
    EXPECT_EQ(zulopw_format_is_supported(44100, 2, 16, &s), 0) << "the record's format counts, not the next one's";
    EXPECT_EQ(zulopw_format_is_supported(44100, 2, 32, nullptr), 0);
    EXPECT_EQ(zulopw_format_is_supported(44100, 2, 16, nullptr), -1);
    zulopw_destroy_buffer(&s);
}

// Float frames are twice as wide: the limit in bytes refuses half the frames
// (16-bit frames of this fpc would fit).
TEST_F(SampleFormat, CreationLimitsCountFloatBytes)
{
    ASSERT_EQ(zulo_config_set_format("f32"), 0);
    zulo_config->fpc = int32_t(SAMPLE_BUFFER_CAPACITY / 8 + 1);
    zulopw_client *client = nullptr;
    EXPECT_EQ(stdout_of([&] { client = zulopw_create("zulo-unit", nullptr, nullptr); }),
              "zulopw_create: fpc " + std::to_string(zulo_config->fpc) +
                  " of 2 channels exceeds the sample buffer; no client\n");
    EXPECT_EQ(client, nullptr);
}

} // namespace
