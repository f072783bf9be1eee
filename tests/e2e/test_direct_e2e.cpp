// SPDX-License-Identifier: MIT
// The direct path as docs/direct-path.md's recipe plays it (process_spoofed_loop, a
// host at realtime priority that waits for each turn and fills the cycle's
// buffer) on the client's own 44100/64 graph, a 48000 Hz negotiated graph
// that resamples the stream and a forced quantum of 1024. Strict: the host
// keeps the graph's pace and, where the graph runs the client's rate, each
// channel of the capture holds the pattern unaltered, in order, nothing
// repeated. Glitch figures are bounded against pw-play on the same graph.
// Then the host's wait is released by a stop, a destroy and the server's
// loss, after which the rebuilt stream hands turns again.
#include "channel_match.h"
#include "e2e_session.h"
#include "glitch_budget.h"
#include "resampled_figures.h"
#include "wav.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <thread>

using e2e::stats_of;
using zulo::test::GlitchFigures;

namespace {

constexpr int kRate = zulo::test::PwSession::kRate;
constexpr int kChannels = zulo::test::PwSession::kChannels;
constexpr size_t kPatternFrames = 2 * kRate;

// What the recipe's host did.
struct RecipeRun {
    size_t sent = 0;      // frames of the pattern sent
    int turns = 0;        // waits that gave a turn
    int lost = 0;         // waits that found the stream lost
    int32_t ended = 0;    // the wait's result that ended the play (-1), or 0 at the pattern's end
};

// The recipe of docs/direct-path.md: one buffer per turn, of what the cycle takes. Plays
// `pattern` from frame `from` on (then silence while `endless`) until it is
// sent, *stop is set or a wait says the client stopped.
RecipeRun play_recipe(zulopw_client *c, const std::vector<int16_t> &pattern, const std::atomic<bool> &stop,
                      bool endless = false)
{
    RecipeRun run;
    const size_t total = pattern.size() / kChannels;
    const int priority = zulopw_acquire_realtime(c);
    while (!stop && (endless || run.sent < total)) {
        const int32_t turn = zulopw_wait_sbuf_spoofed_loop(c, 100);
        if (turn == -2) { // the stream is lost; the client reconnects
            run.lost++;
            e2e::sleep_s(0.01);
            continue;
        }
        if (turn < 0) {
            run.ended = turn;
            break;
        }
        if (turn == 0)
            continue;
        run.turns++;
        auto *p = static_cast<int16_t *>(zulopw_get_sbuf_spoofed_loop(c, uint32_t(zulopw_next_cycle_frames(c))));
        if (!p)
            continue;
        const uint32_t frames = uint32_t(zulopw_next_cycle_frames(c)); // this buffer's demand, noted by the get
        const size_t n = std::min<size_t>(frames, run.sent < total ? total - run.sent : 0);
        if (n)
            memcpy(p, &pattern[run.sent * kChannels], n * kChannels * sizeof(int16_t));
        memset(p + n * kChannels, 0, (frames - n) * kChannels * sizeof(int16_t));
        zulopw_send_sbuf_spoofed_loop(c, frames);
        run.sent += n;
    }
    if (priority > 0)
        zulopw_drop_realtime(c);
    return run;
}

struct GraphCase {
    const char *name;
    int rate, quantum; // forced; 0: negotiated
    int fpc = 64;      // the client's period; above the quantum, the graph's cycle is the shorter
    int capture_rate() const { return rate ? rate : 48000; }
    size_t block() const { return size_t(quantum ? quantum : 128); }
};

const GraphCase kGraphs[] = {
    {"44100_64", 44100, 64},
    {"48000_negotiated", 0, 0},
    {"44100_1024", 44100, 1024},
    {"fpc1024_on_44100_64", 44100, 64, 1024},
};

void PrintTo(const GraphCase &g, std::ostream *os) { *os << g.name; }

void start_graph(const GraphCase &g)
{
    e2e::session().set_graph(g.rate, g.quantum, 48000);
    e2e::sleep_s(0.2);
}

class DirectRecipe : public e2e::ClientTest, public testing::WithParamInterface<GraphCase> {
protected:
    void TearDown() override
    {
        ClientTest::TearDown();
        e2e::session().set_graph(kRate, 64, 48000);
    }
    GlitchFigures reference(const std::vector<int16_t> &pattern);
    std::optional<GlitchFigures> play_once(const std::vector<int16_t> &pattern);
};

GlitchFigures DirectRecipe::reference(const std::vector<int16_t> &pattern)
{
    start_graph(GetParam());
    return e2e::pw_play_pattern_figures("direct-reference", pattern, GetParam().capture_rate());
}

std::optional<GlitchFigures> DirectRecipe::play_once(const std::vector<int16_t> &pattern)
{
    const GraphCase &g = GetParam();
    const std::string wav = e2e::file_path(std::string("direct-") + g.name + ".wav");
    start_graph(g);
    zulo_config->fpc = g.fpc;
    zulopw_client *c = create("zulo-e2e-direct");
    if (!c) {
        ADD_FAILURE() << "no client";
        return std::nullopt;
    }
    zulopw_update_process(c, process_spoofed_loop);
    e2e::session().capture_start(wav, g.capture_rate());
    zulopw_start(c);
    std::atomic<bool> give_up{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 100 && !give_up; i++)
            e2e::sleep_s(double(kPatternFrames) / kRate * 3 / 100);
        give_up = true;
    });
    RecipeRun run;
    const double played_s = e2e::seconds_of([&] { run = play_recipe(c, pattern, give_up); });
    give_up = true;
    watchdog.join();
    e2e::sleep_s(0.3);
    e2e::session().capture_stop();
    const zulopw_stats stats = stats_of(c);
    zulopw_stop(c);
    zulopw_destroy(c);

    const zulo::test::Wav heard = zulo::test::read_wav(wav);
    const GlitchFigures figures = e2e::pattern_figures(pattern, heard, g.capture_rate(), false);
    const double sent_s = double(kPatternFrames) / kRate;
    printf("[direct] %-16s host %.2f s for %.2f s sent, %d turns; %s; host late %llu%s\n", g.name, played_s, sent_s,
           run.turns, figures.text().c_str(), (unsigned long long)stats.host_late,
           e2e::queue_verdict(pattern, kChannels).c_str());
    EXPECT_EQ(run.sent, kPatternFrames);
    EXPECT_EQ(run.lost, 0);
    // Real time: the host is paced by the cycles, neither held back nor run
    // ahead. A sanitized host misses many turns (a cycle of silence each),
    // and takes longer: there only the lower bound holds.
    EXPECT_GT(played_s, sent_s * 0.85);
#ifndef ZULO_SANITIZED_BUILD
    EXPECT_LT(played_s, sent_s * 2.0);
#endif
    if (g.capture_rate() == kRate) {
        const zulo::test::CaptureMatch m = zulo::test::match_channels(pattern, heard.samples, heard.channels);
        EXPECT_TRUE(m.found()) << m.summary();
        EXPECT_EQ(m.repeated(), 0u) << m.summary() << e2e::queue_verdict(pattern, heard.channels);
        EXPECT_EQ(m.altered(), 0u) << m.summary();
    }
    return figures;
}

TEST_P(DirectRecipe, PlaysEveryFrameInRealTime)
{
    const auto pattern = zulo::test::make_pattern(kPatternFrames, kChannels, 4711);
    zulo::test::within_reference(
        std::string("direct recipe on ") + GetParam().name, GetParam().block(),
        [&] { return reference(pattern); }, [&] { return play_once(pattern); });
}

INSTANTIATE_TEST_SUITE_P(Graphs, DirectRecipe, testing::ValuesIn(kGraphs),
                         [](const testing::TestParamInfo<GraphCase> &i) { return std::string(i.param.name); });

// A host playing the recipe on a thread of its own, for the releases.
class DirectWait : public e2e::ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        c_ = create("zulo-e2e-direct-wait");
        ASSERT_NE(c_, nullptr);
        zulopw_update_process(c_, process_spoofed_loop);
        zulopw_start(c_);
        ASSERT_TRUE(e2e::wait_streaming(c_));
        host_ = std::thread([this] { run_ = play_recipe(c_, silence_, stop_, /*endless=*/true); });
        ASSERT_TRUE(e2e::wait_until([this] { return turns_seen(); }, 5));
    }
    void TearDown() override
    {
        stop_ = true;
        if (host_.joinable())
            host_.join();
        ClientTest::TearDown();
    }
    bool turns_seen() const { return __atomic_load_n(&c_->direct_turns, __ATOMIC_RELAXED) > 10; }
    // Joins the host; seconds from now until it returned.
    double host_returns()
    {
        return e2e::seconds_of([this] { host_.join(); });
    }

    zulopw_client *c_ = nullptr;
    std::vector<int16_t> silence_ = std::vector<int16_t>(size_t(kChannels), 0);
    std::atomic<bool> stop_{false};
    std::thread host_;
    RecipeRun run_;
};

TEST_F(DirectWait, ReleasedByStop)
{
    std::thread stopper([this] { zulopw_stop(c_); });
    EXPECT_LT(host_returns(), 0.5);
    stopper.join();
    EXPECT_EQ(run_.ended, -1);
}

TEST_F(DirectWait, ReleasedByDestroy)
{
    std::thread destroyer([this] { zulopw_destroy(c_); });
    EXPECT_LT(host_returns(), 0.5);
    destroyer.join();
    client_ = nullptr;
    EXPECT_EQ(run_.ended, -1);
}

// The server's loss: waits say so at once, and the rebuilt stream, which the
// record's process callback follows, hands turns again. Last: it restarts
// the session.
TEST_F(DirectWait, ReleasedByServerLossThenTurnsAgain)
{
    e2e::session().kill_server();
    EXPECT_TRUE(e2e::wait_until([this] { return __atomic_load_n(&c_->stream_lost, __ATOMIC_ACQUIRE) != 0; }, 5));
    const int32_t turns_at_loss = __atomic_load_n(&c_->direct_turns, __ATOMIC_RELAXED);
    e2e::session().restart_server();
    EXPECT_TRUE(e2e::wait_until([this] { return __atomic_load_n(&c_->stream_lost, __ATOMIC_ACQUIRE) == 0; }, 10));
    EXPECT_TRUE(e2e::wait_until(
        [&] { return __atomic_load_n(&c_->direct_turns, __ATOMIC_RELAXED) > turns_at_loss + 50; }, 5))
        << "no turns after the reconnection";
    stop_ = true;
    host_.join();
    EXPECT_GT(run_.lost, 0) << "no wait saw the stream lost";
    EXPECT_EQ(run_.ended, 0);
}

} // namespace
