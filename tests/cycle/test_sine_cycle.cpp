// SPDX-License-Identifier: MIT
// process_sine on the fake stream. Its phase is one for the whole library
// and never reset, so this binary follows it with a model of its own, from
// load on: the tests run in file order, the first of them makes the first
// process_sine call, and the two-thread test, after which the model can no
// longer follow, comes last.
#include "fake_stream.h"
#include "test_audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace {

constexpr uint32_t frame_bytes = 4;
constexpr int16_t peak = 11736;

// The tone computed independently: a 440 Hz step at 44100 Hz, one wrap by
// 2π when the phase reaches it, 0.7 of 16767, truncated.
struct ToneModel {
    double phase = 0.0;
    uint64_t frames = 0;     // computed since load
    uint64_t first_wrap = 0; // the frame whose computation first wrapped (1-based)
    bool in_step = true;     // false once two streams ran at once

    int16_t next()
    {
        frames++;
        phase += 0.06268937721449021;
        if (phase >= 6.283185307179586) {
            phase -= 6.283185307179586;
            if (!first_wrap)
                first_wrap = frames;
        }
        return int16_t(std::sin(phase) * 0.7 * 16767.0);
    }
};

ToneModel tone;

std::vector<int16_t> samples_of(const std::vector<uint8_t> &bytes)
{
    std::vector<int16_t> samples(bytes.size() / 2);
    if (!samples.empty())
        memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

class Sine : public testing::Test {
protected:
    void SetUp() override
    {
        if (!tone.in_step)
            GTEST_SKIP() << "the model lost the shared phase (tests out of file order)";
    }

    // One cycle; returns its chunk after checking it against the model.
    fake::Queued play(uint32_t maxsize, uint64_t requested = 0)
    {
        stream.forget_queued();
        stream.set_maxsize(maxsize);
        stream.set_requested(requested);
        EXPECT_EQ(audio::stdout_of([&] { client.cycle(); }), "");
        EXPECT_EQ(stream.queued().size(), 1u);
        if (stream.queued().empty())
            return {};
        const fake::Queued q = stream.queued()[0];
        EXPECT_EQ(q.offset, 0u);
        EXPECT_EQ(q.stride, int32_t(frame_bytes));
        EXPECT_EQ(q.size, maxsize / frame_bytes * frame_bytes);
        EXPECT_TRUE(q.past_chunk_untouched);
        const std::vector<int16_t> samples = samples_of(q.bytes);
        for (size_t i = 0; i + 1 < samples.size(); i += 2) {
            const int16_t expected = tone.next();
            if (samples[i] != expected || samples[i + 1] != expected) {
                ADD_FAILURE() << "frame " << tone.frames << ": " << samples[i] << "/" << samples[i + 1]
                              << ", expected " << expected;
                tone.in_step = false;
                break;
            }
        }
        return q;
    }

    fake::Stream stream{2, 4096};
    fake::Client client{stream, process_sine};
};

TEST_F(Sine, FirstFramesAfterLoad)
{
    if (tone.frames != 0)
        GTEST_SKIP() << "needs the binary's first process_sine call";
    const fake::Queued first = play(100 * frame_bytes);
    ASSERT_GE(first.bytes.size(), 8 * frame_bytes);
    EXPECT_EQ(std::vector<uint8_t>(first.bytes.begin(), first.bytes.begin() + 4),
              (std::vector<uint8_t>{0xdf, 0x02, 0xdf, 0x02}));
    const std::vector<int16_t> samples = samples_of(first.bytes);
    const int16_t expected[] = {735, 1467, 2194, 2912, 3618, 4311, 4986, 5642};
    for (size_t i = 0; i < 8; i++)
        EXPECT_EQ(samples[2 * i], expected[i]) << "sample " << i;
    EXPECT_EQ(tone.first_wrap, 0u) << "no wrap in the first 100 frames";

    // The wrap falls into the next cycle: the phase carried over.
    play(2 * frame_bytes);
    EXPECT_EQ(tone.first_wrap, 101u);
}

// Frames come from maxsize alone, four bytes each; requested plays no part.
TEST_F(Sine, CycleSizesFromMaxsize)
{
    const struct {
        uint32_t maxsize;
        uint64_t requested;
    } cases[] = {{4096, 0}, {4098, 0}, {3, 0}, {4096, 256}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "maxsize " << c.maxsize << ", requested " << c.requested);
        play(c.maxsize, c.requested);
    }
}

TEST_F(Sine, CyclesWithoutABufferOrMemoryKeepThePhase)
{
    stream.fail_dequeue(EPIPE);
    EXPECT_EQ(audio::stdout_of([&] { client.cycle(); }), "") << "the warning goes to PipeWire's log";
    EXPECT_TRUE(stream.queued().empty());
    stream.fail_dequeue(0);

    stream.set_null_data(true);
    client.cycle();
    ASSERT_EQ(stream.queued().size(), 1u);
    EXPECT_EQ(stream.queued()[0].size, 0u) << "the buffer went back empty";
    stream.set_null_data(false);

    play(4096); // carries on where the last cycle left off
}

// Long enough to pass the wrap many times, in cycle sizes that do not
// divide the tone's period, across a new stream.
TEST_F(Sine, PhaseCarriesOnAndStaysWithinThePeak)
{
    int16_t highest = 0;
    for (int i = 0; i < 200 && tone.in_step; i++) {
        for (int16_t v : samples_of(play(frame_bytes * (64 + 37 * (i % 7))).bytes))
            highest = std::max<int16_t>(highest, int16_t(std::abs(v)));
    }
    EXPECT_LE(highest, peak);
    EXPECT_GT(highest, peak - 10);
}

// Two sine streams at once share the phase; each must still get whole,
// sane cycles (and no data race: this also runs under ThreadSanitizer).
TEST(SineConcurrent, TwoStreamsAtOnce)
{
    tone.in_step = false;
    const auto run = [](int cycles, bool *sane) {
        fake::Stream stream{2, 1024};
        fake::Client client{stream, process_sine};
        for (int i = 0; i < cycles; i++)
            client.cycle();
        *sane = stream.queued().size() == size_t(cycles);
        for (const fake::Queued &q : stream.queued()) {
            const std::vector<int16_t> samples = samples_of(q.bytes);
            *sane = *sane && q.size == 1024 && q.stride == 4;
            for (size_t s = 0; s + 1 < samples.size(); s += 2)
                *sane = *sane && samples[s] == samples[s + 1] && std::abs(samples[s]) <= peak;
        }
    };
    bool sane[2] = {false, false};
    std::thread other(run, 2000, &sane[1]);
    run(2000, &sane[0]);
    other.join();
    EXPECT_TRUE(sane[0]);
    EXPECT_TRUE(sane[1]);
}

} // namespace
