// SPDX-License-Identifier: MIT
// The pull mode on a real server: a fill callback that writes a pattern
// frame by frame plays it on the client's own 44100/64 graph (each channel
// unaltered, in order, nothing repeated), on a 48000 Hz negotiated graph and
// on 48000/256 (through the resampler: the fill is asked for the pattern in
// order, and the audio heard is as long as the audio sent). Glitch figures
// are bounded against pw-play on the same graph. Then the calls stop for a
// destroy, and come again on the stream rebuilt after a server restart and
// after the node's destroy. Beside it, what a host sees of the direct path.
#include "channel_match.h"
#include "e2e_session.h"
#include "glitch_budget.h"
#include "resampled_figures.h"
#include "wav.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>

using e2e::stats_of;
using zulo::test::GlitchFigures;

namespace {

constexpr int kRate = zulo::test::PwSession::kRate;
constexpr int kChannels = zulo::test::PwSession::kChannels;
constexpr size_t kPatternFrames = 2 * kRate;

// The host's mixer: the pattern from the start, then silence (written and
// counted as the host's own, not short); or endless silence.
struct PatternFill {
    const std::vector<int16_t> *pattern = nullptr;
    std::atomic<size_t> sent{0};
    std::atomic<int64_t> calls{0};
    std::atomic<int64_t> calls_after_destroy{0};
    std::atomic<bool> destroyed{false};

    static int32_t fill(void *data, void *out, int32_t frames)
    {
        auto *self = static_cast<PatternFill *>(data);
        self->calls.fetch_add(1, std::memory_order_relaxed);
        if (self->destroyed.load(std::memory_order_acquire))
            self->calls_after_destroy.fetch_add(1, std::memory_order_relaxed);
        const size_t at = self->sent.load(std::memory_order_relaxed);
        const size_t total = self->pattern ? self->pattern->size() / kChannels : 0;
        const size_t n = std::min<size_t>(size_t(frames), total > at ? total - at : 0);
        auto *samples = static_cast<int16_t *>(out);
        if (n)
            memcpy(samples, self->pattern->data() + at * kChannels, n * kChannels * sizeof(int16_t));
        memset(samples + n * kChannels, 0, (size_t(frames) - n) * kChannels * sizeof(int16_t));
        self->sent.store(at + n, std::memory_order_relaxed);
        return frames;
    }
};

struct GraphCase {
    const char *name;
    int rate, quantum; // forced; 0: negotiated
    int fpc = 64;      // the client's period
    int capture_rate() const { return rate ? rate : 48000; }
    size_t block() const { return size_t(quantum ? quantum : 128); }
};

const GraphCase kGraphs[] = {
    {"44100_64", 44100, 64},
    {"48000_negotiated", 0, 0},
    {"48000_256", 48000, 256},
    {"44100_1024", 44100, 1024},                // a forced quantum unlike fpc
    {"fpc1024_on_44100_64", 44100, 64, 1024},   // a graph cycle shorter than fpc
};

void PrintTo(const GraphCase &g, std::ostream *os) { *os << g.name; }

class PullPlay : public e2e::ClientTest, public testing::WithParamInterface<GraphCase> {
protected:
    void TearDown() override
    {
        ClientTest::TearDown();
        e2e::session().set_graph(kRate, 64, 48000);
    }
    void start_graph()
    {
        e2e::session().set_graph(GetParam().rate, GetParam().quantum, 48000);
        e2e::sleep_s(0.2);
    }
    GlitchFigures reference(const std::vector<int16_t> &pattern);
    std::optional<GlitchFigures> play_once(const std::vector<int16_t> &pattern);
};

GlitchFigures PullPlay::reference(const std::vector<int16_t> &pattern)
{
    start_graph();
    return e2e::pw_play_pattern_figures("pull-reference", pattern, GetParam().capture_rate());
}

std::optional<GlitchFigures> PullPlay::play_once(const std::vector<int16_t> &pattern)
{
    const GraphCase &g = GetParam();
    const std::string wav = e2e::file_path(std::string("pull-") + g.name + ".wav");
    start_graph();
    EXPECT_EQ(zulo_config_set_fpc(g.fpc), 0);
    zulopw_client *c = create("zulo-e2e-pull");
    if (!c) {
        ADD_FAILURE() << "no client";
        return std::nullopt;
    }
    PatternFill host;
    host.pattern = &pattern;
    EXPECT_EQ(zulopw_set_fill_callback(c, PatternFill::fill, &host), 0);
    e2e::session().capture_start(wav, g.capture_rate());
    zulopw_start(c);
    EXPECT_EQ(zulopw_set_fill_callback(c, nullptr, nullptr), -EBUSY);
    // Timing as under the profiles: nothing pending, what the cycles took
    // not yet heard (the null sink hears a cycle at once: from 0 up to a
    // few quanta).
    zulopw_timing t{};
    EXPECT_TRUE(e2e::wait_until([&] { return zulopw_get_timing(c, &t) == 0 && t.played_frames > 0; }, 5));
    EXPECT_EQ(t.pending_frames, 0);
    EXPECT_GE(t.delay_ns, 0);
    EXPECT_LT(t.delay_ns, 200000000);
    e2e::wait_until([&] { return host.sent.load() >= kPatternFrames; }, double(kPatternFrames) / kRate * 3);
    e2e::sleep_s(0.3);
    e2e::session().capture_stop();
    const zulopw_stats stats = stats_of(c);
    zulopw_destroy(c);
    client_ = nullptr;

    const zulo::test::Wav heard = zulo::test::read_wav(wav);
    const GlitchFigures figures = e2e::pattern_figures(pattern, heard, g.capture_rate(), false);
    printf("[pull] %-16s %llu cycles, %llu frames, silence %llu; %s\n", g.name, (unsigned long long)stats.cycles,
           (unsigned long long)stats.frames_played, (unsigned long long)stats.silence_frames,
           figures.text().c_str());
    EXPECT_EQ(host.sent.load(), kPatternFrames);
    EXPECT_EQ(stats.host_short, 0u); // the fill always answers in full
    EXPECT_GE(stats.frames_played, kPatternFrames);
    EXPECT_GT(stats.cycles, 0u);
    if (g.capture_rate() == kRate) {
        const zulo::test::CaptureMatch m = zulo::test::match_channels(pattern, heard.samples, heard.channels);
        EXPECT_TRUE(m.found()) << m.summary();
        EXPECT_EQ(m.repeated(), 0u) << m.summary();
        EXPECT_EQ(m.altered(), 0u) << m.summary();
    }
    return figures;
}

TEST_P(PullPlay, PlaysThePatternAsTheGraphAsks)
{
    const auto pattern = zulo::test::make_pattern(kPatternFrames, kChannels, 3141);
    zulo::test::within_reference(std::string("pull mode on ") + GetParam().name, GetParam().block(),
                                 [&] { return reference(pattern); }, [&] { return play_once(pattern); });
}

INSTANTIATE_TEST_SUITE_P(Graphs, PullPlay, testing::ValuesIn(kGraphs),
                         [](const testing::TestParamInfo<GraphCase> &i) { return std::string(i.param.name); });

// An endless silent fill on a playing client, for the lifecycle's turns.
class PullLife : public e2e::ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        c_ = create("zulo-e2e-pull-life");
        ASSERT_NE(c_, nullptr);
        ASSERT_EQ(zulopw_set_fill_callback(c_, PatternFill::fill, &host_), 0);
        zulopw_start(c_);
        ASSERT_TRUE(e2e::wait_streaming(c_));
        ASSERT_TRUE(calls_grow(50));
    }
    // The fill is called n more times within a few seconds.
    bool calls_grow(int64_t n)
    {
        const int64_t from = host_.calls.load();
        return e2e::wait_until([&] { return host_.calls.load() >= from + n; }, 5);
    }

    zulopw_client *c_ = nullptr;
    PatternFill host_;
};

TEST_F(PullLife, NoCallAfterDestroyReturns)
{
    zulopw_destroy(c_);
    host_.destroyed.store(true, std::memory_order_release);
    client_ = nullptr;
    e2e::sleep_s(0.2);
    EXPECT_EQ(host_.calls_after_destroy.load(), 0);
}

TEST_F(PullLife, PauseAndStopHoldTheCallsAndStartResumes)
{
    ASSERT_EQ(zulopw_pause(c_, 1), 0);
    e2e::sleep_s(0.05); // a cycle already running ends
    int64_t held = host_.calls.load();
    e2e::sleep_s(0.2);
    EXPECT_EQ(host_.calls.load(), held);
    ASSERT_EQ(zulopw_pause(c_, 0), 0);
    EXPECT_TRUE(calls_grow(50));
    zulopw_stop(c_);
    e2e::sleep_s(0.05);
    held = host_.calls.load();
    e2e::sleep_s(0.2);
    EXPECT_EQ(host_.calls.load(), held);
    zulopw_start(c_);
    EXPECT_TRUE(calls_grow(50));
}

TEST_F(PullLife, TheRebuiltStreamCallsAgainAfterTheNodesDestroy)
{
    const uint32_t node = zulopw_get_node_id(c_);
    ASSERT_NE(node, SPA_ID_INVALID);
    e2e::session().destroy_node(node);
    EXPECT_TRUE(e2e::wait_until([&] { return stats_of(c_).reconnects >= 1; }, 10));
    EXPECT_TRUE(calls_grow(100)) << "no fill on the rebuilt stream";
    zulopw_timing t{};
    EXPECT_TRUE(e2e::wait_until([&] { return zulopw_get_timing(c_, &t) == 0; }, 5));
}

// The direct path's recipe for a second: timing, pending and stats as a
// host reads them under the profiles.
TEST_F(PullLife, TheDirectPathIsObservableToo)
{
    zulopw_destroy(c_);
    client_ = nullptr;
    zulopw_client *c = create("zulo-e2e-direct-counts");
    ASSERT_NE(c, nullptr);
    zulopw_update_process(c, process_spoofed_loop);
    zulopw_start(c);
    ASSERT_TRUE(e2e::wait_streaming(c));
    const int priority = zulopw_acquire_realtime(c);
    int64_t delays = 0, timed = 0, pending_bad = 0, longest = 0, played = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < end) {
        if (zulopw_wait_sbuf_spoofed_loop(c, 100) != 1)
            continue;
        void *p = zulopw_get_sbuf_spoofed_loop(c, uint32_t(zulopw_next_cycle_frames(c)));
        if (!p)
            continue;
        const uint32_t frames = uint32_t(zulopw_next_cycle_frames(c));
        memset(p, 0, size_t(frames) * size_t(c->format->stride));
        zulopw_timing t{};
        if (zulopw_get_timing(c, &t) == 0) {
            timed++;
            delays += t.delay_ns >= 0 && t.delay_ns < 200000000;
            longest = std::max(longest, t.delay_ns);
            played = t.played_frames;
        }
        const int32_t pending = zulopw_pending_frames(c);
        pending_bad += pending < 0 || pending > 2 * int32_t(frames);
        zulopw_send_sbuf_spoofed_loop(c, frames);
    }
    if (priority > 0)
        zulopw_drop_realtime(c);
    // The drain waits by the same counts: what the sends gave is heard.
    EXPECT_EQ(zulopw_drain(c, 2000), 0);
    const zulopw_stats s = stats_of(c);
    printf("[direct] %llu cycles, %llu frames, silence %llu, host late %llu; %lld of %lld delays in range, longest "
           "%.2f ms\n",
           (unsigned long long)s.cycles, (unsigned long long)s.frames_played, (unsigned long long)s.silence_frames,
           (unsigned long long)s.host_late, (long long)delays, (long long)timed, double(longest) / 1e6);
    // Read at the turn, before the send: what earlier cycles gave the stream
    // and the sink has not heard yet (0 on the null sink, which hears a
    // cycle as it ends), and the frames played so far.
    EXPECT_GT(played, kRate / 2);
    EXPECT_LE(uint64_t(played), s.frames_played);
    EXPECT_GT(s.cycles, uint64_t(kRate / 64 / 2));
    EXPECT_GT(s.frames_played, uint64_t(kRate / 2));
    EXPECT_GT(timed, 100);
    EXPECT_EQ(delays, timed);
    EXPECT_EQ(pending_bad, 0);
}

// Last: it restarts the session.
TEST_F(PullLife, TheRebuiltStreamCallsAgainAfterAServerRestart)
{
    e2e::session().kill_server();
    EXPECT_TRUE(e2e::wait_until([&] { return __atomic_load_n(&c_->stream_lost, __ATOMIC_ACQUIRE) != 0; }, 5));
    e2e::session().restart_server();
    EXPECT_TRUE(e2e::wait_until([&] { return stats_of(c_).reconnects >= 1; }, 10));
    EXPECT_TRUE(calls_grow(100)) << "no fill after the reconnection";
}

} // namespace
