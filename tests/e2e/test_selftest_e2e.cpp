// The 440 Hz self-tests as the sink hears them, a self-test without a
// server, and a process callback replaced while its stream plays.
#include "capture_check.h"
#include "e2e_session.h"
#include "paced_host.h"
#include "tone_analysis.h"
#include "wav.h"

#include <gmock/gmock.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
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
// A fault of the tone's own (a phase that does not carry over, a cycle left
// unfilled) shows at every cycle. The glitches of a 64-frame graph on a busy
// machine hit a few percent of the cycles at most (up to 20 a second were
// seen): gaps and jumps are bounded per cycle, and the frames in gaps or with
// one channel's link a block off the other's are bounded as a share.
constexpr double kMaxDiscontinuitiesPerCycle = zulo::test::kGlitchAllowance / 2;
constexpr double kMaxGlitchShare = zulo::test::kGlitchAllowance / 2;

void expect_tone(const char *what, const std::string &wav, double min_seconds)
{
    const zulo::test::Wav captured = zulo::test::read_wav(wav);
    ASSERT_EQ(captured.channels, kChannels);
    const e2e::ToneReport t = e2e::analyse_tone(captured.samples, kChannels, kRate, kMaxStep);
    const double seconds = double(t.frames) / kRate;
    printf("[tone] %s: %.2f s, %.4f Hz, peak %d, %zu gaps (%zu frames), %zu jumps, %zu frames with unequal channels\n",
           what, seconds, t.frequency_hz, t.peak, t.gaps, t.gap_frames, t.jumps, t.channel_mismatches);
    EXPECT_GE(seconds, min_seconds * (1 - kMaxGlitchShare)) << "the tone did not play all along";
    EXPECT_NEAR(t.frequency_hz, 440.0, 0.1);
    EXPECT_NEAR(t.peak, kPeak, 1);
    EXPECT_LE(double(t.discontinuities()), kMaxDiscontinuitiesPerCycle * double(t.frames) / kPeriod);
    EXPECT_LE(double(t.gap_frames), kMaxGlitchShare * double(t.frames));
    // The tone writes both channels alike; they differ only around a glitch.
    EXPECT_LE(double(t.channel_mismatches), kMaxGlitchShare * double(t.frames));
}

bool stream_node_left() { return e2e::dump_graph().node_where("node.name", "zulo-stream") != nullptr; }

using SelfTest = e2e::ClientTest;

TEST_F(SelfTest, ConcurrentPlaysTenSecondsOfToneAndLeavesNoStream)
{
    const std::string wav = e2e::file_path("concurrent.wav");
    e2e::session().capture_start(wav);
    int result = -2;
    const double took = seconds_of([&] { result = zulotest_client_concurrent("zulo-e2e-concurrent"); });
    e2e::session().capture_stop();

    EXPECT_EQ(result, 0);
    EXPECT_GE(took, 9.5);
    EXPECT_LE(took, 15.0);
    expect_tone("concurrent", wav, 9.5);
    EXPECT_TRUE(e2e::wait_until([] { return !stream_node_left(); }, 2)) << "a zulo-stream node is left";
}

TEST_F(SelfTest, SequentialPlaysUntilItsProcessIsEnded)
{
    // In a process of its own: the call never returns, and this process
    // keeps no libpipewire state of it.
    const std::string wav = e2e::file_path("sequential.wav");
    e2e::session().capture_start(wav);
    std::string program = ZULO_SEQUENTIAL_TONE, name = "zulo-e2e-sequential";
    char *argv[] = {program.data(), name.data(), nullptr};
    pid_t child;
    ASSERT_EQ(posix_spawn(&child, argv[0], nullptr, nullptr, argv, environ), 0);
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
    expect_tone("sequential", wav, 2.5);
    EXPECT_TRUE(e2e::wait_until([] { return !stream_node_left(); }, 2)) << "the ended process's stream is left";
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

bool is_constant(const int16_t *frame) { return frame[0] == kConstant[0] && frame[1] == kConstant[1]; }

// The constant with channels missing (the graph dropped a link's block), or silence.
bool constant_or_silent(const int16_t *frame)
{
    for (int c = 0; c < kChannels; c++)
        if (frame[c] != 0 && frame[c] != kConstant[c])
            return false;
    return true;
}

TEST_F(SelfTest, UpdateProcessSwitchesTheAudioFromTheNextCycles)
{
    use_profile("twin_cursor");
    const auto pattern = zulo::test::make_pattern(10 * kRate, kChannels);
    const std::string wav = e2e::file_path("update-process.wav");
    zulopw_client *c = create("zulo-e2e-update-process");
    ASSERT_NE(c, nullptr);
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

    // The capture: the pattern up to the frame the old callback read last, then only the constant.
    const zulo::test::Wav captured = zulo::test::read_wav(wav);
    ASSERT_EQ(captured.channels, kChannels);
    const size_t frames = captured.frames();
    size_t switch_at = 0;
    while (switch_at < frames && !is_constant(&captured.samples[switch_at * kChannels]))
        switch_at++;
    ASSERT_LT(switch_at, frames) << "the new callback's audio never reached the sink";
    const std::vector<int16_t> before(captured.samples.begin(), captured.samples.begin() + long(switch_at * kChannels));
    const e2e::CaptureCheck check = e2e::check_capture(pattern, before, kChannels);
    const size_t pattern_played = pattern.size() / kChannels - check.match.missing_tail;
    const size_t pattern_read = size_t(read_after) / stride;
    size_t constant = 0, other = 0;
    for (size_t i = switch_at; i < frames; i++) {
        const int16_t *f = &captured.samples[i * kChannels];
        if (is_constant(f))
            constant++;
        else if (!constant_or_silent(f))
            other++;
    }
    printf("[update process] pattern: %zu frames up to sent frame %zu (read %zu), %zu lost, %zu altered; "
           "then %zu constant frames, %zu others\n",
           check.match.matched, pattern_played, pattern_read, check.lost() - check.match.missing_tail,
           check.altered(), constant, other);
    EXPECT_GT(check.match.matched, size_t(kRate / 2 * (1 - zulo::test::kGlitchAllowance))) << check.match.summary();
    EXPECT_EQ(check.altered(), 0u) << check.match.summary();
    EXPECT_LE(pattern_played, pattern_read) << "the sink got pattern the old callback never read";
    // A glitch of the graph may cost the last blocks; more than that means the switch lost them.
    EXPECT_GE(pattern_played + 4 * kPeriod, pattern_read) << "the last pattern blocks before the switch went missing";
    EXPECT_GT(constant, size_t(kRate / 2 * (1 - zulo::test::kGlitchAllowance)));
    EXPECT_EQ(other, 0u) << "something else than the new callback's audio after the switch";
}

} // namespace
