// SPDX-License-Identifier: MIT
// The end-to-end tier's capture check on made-up captures: what it calls a
// glitch and what it calls a fault decides whether a test fails, so each
// kind of damage is set against the figure it must land in.
#include "channel_match.h"
#include "wav.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using zulo::test::CaptureMatch;
using zulo::test::make_pattern;
using zulo::test::match_channels;

constexpr size_t kFrames = 150000; // past two repeats of the first channel
constexpr int kChannels = 2;
using Samples = std::vector<int16_t>;

struct Damage {
    const char *what;
    std::function<Samples(const Samples &)> apply;
    size_t lost, silence, repeated, altered; // worst channel's lost/silence; sums for the faults
};

Samples frames(const Samples &s, size_t from, size_t to)
{
    return Samples(s.begin() + long(from * kChannels), s.begin() + long(to * kChannels));
}

Samples join(std::initializer_list<Samples> parts)
{
    Samples out(1000 * kChannels, 0); // start-up silence
    for (const Samples &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    out.insert(out.end(), 500 * kChannels, 0);
    return out;
}

// The left channel hands on its previous block again at frame 5000 while the
// right one plays on: a stale port block, not the library's fault.
Samples left_repeats_a_block(const Samples &s)
{
    Samples out = join({s});
    for (size_t i = 5000; i < 5064; i++)
        out[(1000 + i) * kChannels] = s[(i - 64) * kChannels];
    return out;
}

TEST(ChannelMatch, EachKindOfDamageLandsInItsFigure)
{
    const Samples sent = make_pattern(kFrames, kChannels);
    const Damage cases[] = {
        {"intact", [](const Samples &s) { return join({s}); }, 0, 0, 0, 0},
        {"a block lost", [](const Samples &s) { return join({frames(s, 0, 1000), frames(s, 1064, kFrames)}); }, 64, 0,
         0, 0},
        {"a skip past half a repeat",
         [](const Samples &s) { return join({frames(s, 0, 1000), frames(s, 41000, kFrames)}); }, 40000, 0, 0, 0},
        {"silence inserted",
         [](const Samples &s) { return join({frames(s, 0, 1000), Samples(128 * kChannels, 0), frames(s, 1000, kFrames)}); },
         0, 128, 0, 0},
        {"a block played twice",
         [](const Samples &s) { return join({frames(s, 0, 1064), frames(s, 1000, kFrames)}); }, 0, 0, 128, 0},
        {"the tail cut", [](const Samples &s) { return join({frames(s, 0, kFrames - 300)}); }, 300, 0, 0, 0},
        {"one channel a block late",
         [](const Samples &s) {
             Samples out = join({s});
             // From frame 5000 the right channel is silent for a block, then
             // every sample comes 64 frames late; its last block never does.
             for (size_t i = kFrames; i-- > 5000;)
                 out[(1000 + i) * kChannels + 1] = i >= 5064 ? s[(i - 64) * kChannels + 1] : 0;
             return out;
         },
         64, 64, 0, 0},
        {"one channel stale beside the other's silence",
         [](const Samples &s) {
             Samples out = join({s});
             // At frame 5000 the left channel gives a block of silence, the
             // right one hands on its previous block again; both resume at 5064.
             for (size_t i = 5000; i < 5064; i++) {
                 out[(1000 + i) * kChannels] = 0;
                 out[(1000 + i) * kChannels + 1] = s[(i - 64) * kChannels + 1];
             }
             return out;
         },
         64, 64, 0, 0},
        {"one channel repeats a block while the other plays on",
         left_repeats_a_block,
         64, 64, 0, 0},
        {"a sample changed",
         [](const Samples &s) {
             Samples out = join({s});
             out[(1000 + 5000) * kChannels] = int16_t(out[(1000 + 5000) * kChannels] ^ 0x5555);
             return out;
         },
         1, 0, 0, 1}, // the sample sent there was not heard
    };
    for (const Damage &d : cases) {
        const CaptureMatch m = match_channels(sent, d.apply(sent), kChannels);
        const auto g = m.glitches();
        EXPECT_TRUE(m.found()) << d.what;
        EXPECT_EQ(g.lost, d.lost) << d.what << ": " << m.summary();
        EXPECT_EQ(g.silence, d.silence) << d.what << ": " << m.summary();
        EXPECT_EQ(m.repeated(), d.repeated) << d.what << ": " << m.summary();
        EXPECT_EQ(m.altered(), d.altered) << d.what << ": " << m.summary();
    }
}

// Where a fault begins, so that a failing play can be set against the
// graph's switches: the capture frame of the first sample counted repeated or
// altered on each channel, and none where the damage was a glitch.
TEST(ChannelMatch, FirstFaultIsWhereTheFaultBegins)
{
    const Samples sent = make_pattern(kFrames, kChannels);
    constexpr size_t none = std::string::npos;
    const struct {
        const char *what;
        std::function<Samples(const Samples &)> apply;
        size_t left, right; // first fault of each channel, capture frames
    } cases[] = {
        {"intact", [](const Samples &s) { return join({s}); }, none, none},
        {"a block played twice", // heard again from capture frame 1000 + 1064
         [](const Samples &s) { return join({frames(s, 0, 1064), frames(s, 1000, kFrames)}); }, 2064, 2064},
        {"one channel repeats a block while the other plays on",
         left_repeats_a_block,
         none, none},
        {"a sample changed on both channels",
         [](const Samples &s) {
             Samples out = join({s});
             for (size_t c = 0; c < kChannels; c++)
                 out[(1000 + 7000) * kChannels + c] = int16_t(out[(1000 + 7000) * kChannels + c] ^ 0x5555);
             return out;
         },
         8000, 8000},
    };
    for (const auto &d : cases) {
        const CaptureMatch m = match_channels(sent, d.apply(sent), kChannels);
        ASSERT_EQ(m.channels.size(), size_t(kChannels)) << d.what;
        EXPECT_EQ(m.channels[0].first_fault, d.left) << d.what << ": " << m.summary();
        EXPECT_EQ(m.channels[1].first_fault, d.right) << d.what << ": " << m.summary();
    }
}

} // namespace
