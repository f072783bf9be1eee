// SPDX-License-Identifier: MIT
// The 440 Hz self-tests as the sink hears them, a self-test without a
// server, and a process callback replaced while its stream plays.
#include "channel_match.h"
#include "e2e_session.h"
#include "paced_host.h"
#include "tone_analysis.h"
#include "wav.h"

#include <gmock/gmock.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <cstring>
#include <thread>

extern char **environ;

using e2e::seconds_of;
using e2e::stdout_of;

namespace {

constexpr int kRate = zulo::test::PwSession::kRate;
constexpr int kChannels = zulo::test::PwSession::kChannels;
constexpr int kPeriod = 64;
// The tone: 0.7 × 16767 at 440 Hz, truncated toward zero.
constexpr int kPeak = 11736;
// Its steepest step between two samples: peak × 2π × 440 / 44100, plus truncation.
constexpr int kMaxStep = 737;
// The tone is checked on each channel on its own: at an xrun one channel's
// link may deliver a block a cycle after the other's, for any client.
// Frequency and peak hold exactly on each; the gaps, jumps and frames missing
// from the expected length are glitch figures, bounded against pw-play on
// the same graph (a fault of the tone's own, a phase that does not carry over
// or a cycle left unfilled, shows at every cycle and far exceeds them).
std::optional<zulo::test::GlitchFigures> tone_glitches(const char *what, const std::string &wav, double seconds)
{
    const zulo::test::Wav captured = zulo::test::read_wav(wav);
    EXPECT_EQ(captured.channels, kChannels);
    zulo::test::GlitchFigures worst;
    for (int c = 0; c < captured.channels; c++) {
        std::vector<int16_t> channel;
        for (size_t i = size_t(c); i < captured.samples.size(); i += size_t(captured.channels))
            channel.push_back(captured.samples[i]);
        const e2e::ToneReport t = e2e::analyse_tone(channel, 1, kRate, kMaxStep);
        printf("[tone] %s, channel %d: %.2f s, %.4f Hz, peak %d, %zu gaps (%zu frames), %zu jumps\n", what, c,
               double(t.frames) / kRate, t.frequency_hz, t.peak, t.gaps, t.gap_frames, t.jumps);
        EXPECT_NEAR(t.frequency_hz, 440.0, 0.1) << "channel " << c;
        EXPECT_NEAR(t.peak, kPeak, 1) << "channel " << c;
        const auto expected = size_t(seconds * kRate);
        worst.lost = std::max(worst.lost, expected > t.frames ? expected - t.frames : 0);
        worst.silence = std::max(worst.silence, t.gap_frames);
        worst.gaps = std::max(worst.gaps, t.discontinuities());
    }
    return worst;
}

// pw-play's figures on this graph for a play of `seconds`.
zulo::test::GlitchFigures reference_for(double seconds)
{
    return e2e::reference_glitches(zulo::test::make_pattern(size_t(seconds * kRate), kChannels), kPeriod);
}

bool stream_node_left() { return e2e::dump_graph().node_where("node.name", "zulo-stream") != nullptr; }

using SelfTest = e2e::ClientTest;

TEST_F(SelfTest, ConcurrentPlaysTenSecondsOfToneAndLeavesNoStream)
{
    zulo::test::within_reference("concurrent tone", kPeriod, [] { return reference_for(10); }, [] {
        const std::string wav = e2e::file_path("concurrent.wav");
        e2e::session().capture_start(wav);
        int result = -2;
        const double took = seconds_of([&] { result = zulotest_client_concurrent("zulo-e2e-concurrent"); });
        e2e::session().capture_stop();

        EXPECT_EQ(result, 0);
        EXPECT_GE(took, 9.5);
        EXPECT_LE(took, 15.0);
        EXPECT_TRUE(e2e::wait_until([] { return !stream_node_left(); }, 2)) << "a zulo-stream node is left";
        return tone_glitches("concurrent", wav, 9.5);
    });
}

// In a process of its own: the call never returns, and this process keeps
// no libpipewire state of it.
std::optional<zulo::test::GlitchFigures> play_sequential_tone()
{
    const std::string wav = e2e::file_path("sequential.wav");
    e2e::session().capture_start(wav);
    std::string program = ZULO_SEQUENTIAL_TONE, name = "zulo-e2e-sequential";
    char *argv[] = {program.data(), name.data(), nullptr};
    pid_t child;
    if (posix_spawn(&child, argv[0], nullptr, nullptr, argv, environ) != 0) {
        ADD_FAILURE() << "cannot run " << program;
        return std::nullopt;
    }
    e2e::sleep_s(3);
    int status = 0;
    const bool still_playing = waitpid(child, &status, WNOHANG) == 0;
    if (still_playing) {
        kill(child, SIGTERM);
        waitpid(child, &status, 0);
    }
    e2e::session().capture_stop();

    EXPECT_TRUE(still_playing) << "zulotest_client_sequential returned; exit status " << status;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
    EXPECT_TRUE(e2e::wait_until([] { return !stream_node_left(); }, 2)) << "the ended process's stream is left";
    return tone_glitches("sequential", wav, 2.5);
}

TEST_F(SelfTest, SequentialPlaysUntilItsProcessIsEnded)
{
    zulo::test::within_reference("sequential tone", kPeriod, [] { return reference_for(3); }, play_sequential_tone);
}

TEST_F(SelfTest, ConcurrentWithoutAServerFailsAtOnceWithOneLine)
{
    int result = 0;
    std::string out;
    double took;
    {
        e2e::ServerOutOfReach away;
        took = seconds_of([&] { out = stdout_of([&] { result = zulotest_client_concurrent("zulo-e2e-alone"); }); });
    }
    EXPECT_EQ(result, -1);
    EXPECT_LT(took, 2.0);
    EXPECT_THAT(out, testing::MatchesRegex("[^\n]+\n")) << "not one line";
}

// A process callback of the host's own: a constant frame, the cycle rule's size.
constexpr int16_t kConstant[kChannels] = {12345, -12345};

void process_constant(void *context)
{
    auto *ctx = static_cast<zulopw_process_context *>(context);
    pw_buffer *b = pw_stream_dequeue_buffer(ctx->stream);
    if (!b)
        return;
    spa_data &d = b->buffer->datas[0];
    const uint32_t stride = uint32_t(ctx->format->stride);
    uint32_t frames = d.data ? d.maxsize / stride : 0;
    if (b->requested && b->requested < frames)
        frames = uint32_t(b->requested);
    for (uint32_t i = 0; i < frames; i++)
        memcpy(static_cast<int16_t *>(d.data) + i * kChannels, kConstant, sizeof kConstant);
    d.chunk->offset = 0;
    d.chunk->stride = int32_t(stride);
    d.chunk->size = frames * stride;
    pw_stream_queue_buffer(ctx->stream, b);
}

// One play: the pattern under twin_cursor, then the process callback
// replaced by process_constant. Correctness is checked here; the glitch
// figures count the pattern frames missing before the switch (inside, and at
// its end against what the old callback read) and the silence on both sides.
std::optional<zulo::test::GlitchFigures> play_and_switch(zulopw_client *c, const std::vector<int16_t> &pattern)
{
    const std::string wav = e2e::file_path("update-process.wav");
    e2e::session().capture_start(wav);
    zulopw_start(c);
    std::atomic<bool> stop{false};
    std::thread host([&] { e2e::play(c, e2e::Pacing::Lead, pattern, &stop); });

    e2e::sleep_s(1.0);
    const int32_t read_before = __atomic_load_n(&c->read_pos, __ATOMIC_ACQUIRE);
    zulopw_update_process(c, process_constant);
    e2e::sleep_s(0.05);
    // twin_cursor's callback is no longer called, so its cursor stays put.
    const int32_t read_after = __atomic_load_n(&c->read_pos, __ATOMIC_ACQUIRE);
    e2e::sleep_s(1.0);
    EXPECT_EQ(__atomic_load_n(&c->read_pos, __ATOMIC_ACQUIRE), read_after) << "the replaced callback still runs";
    stop = true;
    host.join();
    e2e::session().capture_stop();
    zulopw_stop(c);
    zulopw_destroy(c);

    const size_t stride = kChannels * sizeof(int16_t);
    EXPECT_LE(size_t(read_after - read_before), 2 * kPeriod * stride)
        << "the old callback ran for more than two cycles";

    // The capture, each channel on its own (a link may deliver its blocks a
    // cycle after the other's, so each channel switches at a frame of its
    // own): the pattern up to what the old callback read last, then only the
    // constant. `before` holds each channel up to its switch, silence after.
    const zulo::test::Wav captured = zulo::test::read_wav(wav);
    EXPECT_EQ(captured.channels, kChannels);
    const size_t frames = captured.frames();
    std::vector<int16_t> before(captured.samples.size(), 0);
    size_t constant = 0, silent = 0, other = 0; // samples after each channel's switch
    for (int ch = 0; ch < kChannels; ch++) {
        auto sample = [&](size_t i) { return captured.samples[i * kChannels + size_t(ch)]; };
        size_t switch_at = 0;
        while (switch_at < frames && sample(switch_at) != kConstant[ch])
            switch_at++;
        if (switch_at == frames) {
            ADD_FAILURE() << "the new callback's audio never reached the sink on channel " << ch;
            return std::nullopt;
        }
        for (size_t i = 0; i < switch_at; i++)
            before[i * kChannels + size_t(ch)] = sample(i);
        size_t channel_silent = 0;
        for (size_t i = switch_at; i < frames; i++) {
            if (sample(i) == kConstant[ch])
                constant++;
            else if (sample(i) == 0)
                channel_silent++;
            else
                other++;
        }
        silent = std::max(silent, channel_silent);
    }
    const zulo::test::CaptureMatch m = zulo::test::match_channels(pattern, before, kChannels);
    const size_t pattern_played = pattern.size() / kChannels - m.missing_tail();
    const size_t pattern_read = size_t(read_after) / stride;
    zulo::test::GlitchFigures g = m.glitches(/*ignore_tail=*/true);
    g.lost += pattern_read > pattern_played ? pattern_read - pattern_played : 0;
    g.silence += silent;
    printf("[update process] pattern: %zu frames up to sent frame %zu (read %zu), %s, altered %zu; "
           "then %zu constant samples, %zu silent on the worse channel, %zu others\n",
           m.matched(), pattern_played, pattern_read, g.text().c_str(), m.altered(), constant, silent, other);
    EXPECT_TRUE(m.found()) << m.summary();
    EXPECT_EQ(m.altered(), 0u) << m.summary();
    EXPECT_EQ(m.repeated(), 0u) << m.summary();
    EXPECT_LE(pattern_played, pattern_read) << "the sink got pattern the old callback never read";
    EXPECT_GT(constant, 0u);
    EXPECT_EQ(other, 0u) << "something else than the new callback's audio after the switch";
    return g;
}

TEST_F(SelfTest, UpdateProcessSwitchesTheAudioFromTheNextCycles)
{
    use_profile("twin_cursor");
    const auto pattern = zulo::test::make_pattern(10 * kRate, kChannels);
    zulo::test::within_reference("update process", kPeriod, [] { return reference_for(2); }, [&] {
        zulopw_client *c = create("zulo-e2e-update-process");
        if (!c) {
            ADD_FAILURE() << "no client";
            return std::optional<zulo::test::GlitchFigures>();
        }
        return play_and_switch(c, pattern);
    });
}

} // namespace
