// SPDX-License-Identifier: MIT
// Every profile on graphs that do not run the client's own rate and period:
// forced quanta of 32 and 1024, a 48000 Hz or 96000 Hz graph that resamples
// the stream, and the forced quantum or rate switched while a host plays. A
// host writes fpc frames at a time (naive), or what zulopw_next_cycle_frames
// says. Strict: no get refused, every committed frame played, the host keeps
// the graph's pace (the audio sent takes as long to send as it lasts), the
// lock-step pending audio stays below two cycles' demand and a block, and
// wherever the graph runs the client's rate each channel of the capture holds
// the pattern unaltered, in order, nothing repeated. The glitch figures are
// bounded against pw-play on the same graph with the same switches
// (glitch_budget.h): where the client's rate is the graph's, frames lost,
// silence inserted and gaps channel by channel; through the resampler, the
// audio heard short of the audio sent and the silence inside it.
//
// Graphs whose cycle is shorter than the client's period (fpc 1024 on a
// forced 64 at 48000 Hz or 256 at 96000 Hz; fpc 64 on 32) are rows of the
// matrix too, and have a suite of their own below (ShortCycles), as do long
// quanta with 2 and 6 channels (LongCycles).
//
// CI runs 48000 negotiated, 44100/1024 and the quantum switch, the first
// short-cycle graph and every long-cycle case; the other graphs run with
// ZULO_E2E_ALL_GRAPHS=1.
#include "channel_match.h"
#include "e2e_session.h"
#include "glitch_budget.h"
#include "paced_host.h"
#include "profiler_watch.h"
#include "wav.h"

#include <pipewire/stream.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

using e2e::Pacing;
using e2e::Sizing;
using e2e::stats_of;
using zulo::test::GlitchFigures;

namespace {

constexpr int kRate = zulo::test::PwSession::kRate;
constexpr int kChannels = zulo::test::PwSession::kChannels;
constexpr size_t kPatternFrames = 3 * kRate;
constexpr double kSentSeconds = double(kPatternFrames) / kRate;
// The host keeps the graph's pace: it may take this share less than the
// audio it sends lasts (what is still pending), and at most kHeldBack times
// as long. A host held back to one block per cycle of 1024 frames takes
// sixteen times as long; one let run ahead fails the bound on pending audio.
// A graph that glitches runs slower than the clock, and a host late on a
// loaded machine answers later, so longer is bounded loosely: twice the
// audio's length was seen on two cores shared with other work (pw-play
// takes longer too).
constexpr double kPaceTolerance = 0.15;
constexpr double kHeldBack = 4.0;

// The graph from a moment of the play on (seconds after the start).
struct GraphStep {
    double at_s;
    int rate, quantum; // forced; 0: negotiated
};

struct GraphCase {
    const char *name;
    int rate, quantum;   // forced at the start; 0: negotiated
    int default_rate;    // what a graph negotiates
    std::vector<GraphStep> switches;
    bool in_ci;
    int fpc = 64;        // the client's period; above the quantum, the graph's cycle is the shorter
    // The capture's rate: the graph's, so that it adds no resampler.
    int capture_rate() const { return rate ? rate : default_rate; }
    // The graph's longest cycle, for the glitch budget (a negotiated one
    // settles at 64 or 128).
    size_t block() const
    {
        int most = quantum ? quantum : 128;
        for (const GraphStep &s : switches)
            most = std::max(most, s.quantum ? s.quantum : 128);
        return size_t(most);
    }
    // The client's audio reaches the sink unresampled throughout.
    bool at_client_rate() const
    {
        if (capture_rate() != kRate)
            return false;
        for (const GraphStep &s : switches)
            if (s.rate != kRate)
                return false;
        return true;
    }
};

const GraphCase kGraphs[] = {
    {"44100_32", 44100, 32, 48000, {}, false},
    {"44100_64", 44100, 64, 48000, {}, false},
    {"44100_1024", 44100, 1024, 48000, {}, true},
    {"48000_negotiated", 0, 0, 48000, {}, true},
    {"48000_1024", 48000, 1024, 48000, {}, false},
    {"96000_negotiated", 0, 0, 96000, {}, false},
    {"quantum_switch", 44100, 64, 48000, {{1.0, 44100, 1024}, {2.0, 44100, 64}}, true},
    {"rate_switch", 44100, 64, 48000, {{1.0, 48000, 64}, {2.0, 44100, 64}}, false},
    {"fpc1024_on_48000_64", 48000, 64, 48000, {}, false, 1024},
    {"fpc1024_on_96000_256", 96000, 256, 96000, {}, false, 1024},
};

struct HostCase {
    const char *profile;
    Pacing pacing;
    Sizing sizing;
    const char *name;
};

const HostCase kHosts[] = {
    {"notif_spice", Pacing::LockStep, Sizing::Fpc, "naive"},
    {"notif_spice", Pacing::LockStep, Sizing::NextCycle, "query"},
    {"signal_spice", Pacing::LockStep, Sizing::Fpc, "naive"},
    {"signal_spice", Pacing::LockStep, Sizing::NextCycle, "query"},
    {"notif_callback", Pacing::Clock, Sizing::Fpc, "naive"},
    {"notif_callback", Pacing::Clock, Sizing::NextCycle, "query"},
    {"twin_cursor", Pacing::Lead, Sizing::Fpc, "naive"},
    {"twin_cursor", Pacing::Lead, Sizing::NextCycle, "query"},
    {"audio_format", Pacing::Preloaded, Sizing::Fpc, "preloaded"},
};

void PrintTo(const GraphCase &g, std::ostream *os) { *os << g.name; }
void PrintTo(const HostCase &h, std::ostream *os) { *os << h.profile << "/" << h.name; }

// Frames from the first to the last frame that is not silence, and the
// silent frames between them.
struct Span {
    size_t first = 0, frames = 0, silent = 0;
};

Span span_of(const std::vector<int16_t> &samples, int channels)
{
    const size_t n = samples.size() / size_t(channels);
    auto silent = [&](size_t i) {
        for (int c = 0; c < channels; c++)
            if (samples[i * size_t(channels) + size_t(c)])
                return false;
        return true;
    };
    Span s;
    size_t last = 0;
    bool any = false;
    for (size_t i = 0; i < n; i++) {
        if (silent(i))
            continue;
        if (!any)
            s.first = i;
        any = true;
        last = i;
    }
    if (!any)
        return s;
    s.frames = last - s.first + 1;
    for (size_t i = s.first; i <= last; i++)
        s.silent += silent(i);
    return s;
}

// Glitch figures of a capture of the pattern: channel by channel where the
// graph ran the client's rate; through the resampler, in frames of the
// capture's rate, the audio heard short of the audio sent and the silence
// inside it (no gaps are told apart there).
GlitchFigures figures_of(const GraphCase &g, const std::vector<int16_t> &pattern, const zulo::test::Wav &heard,
                         bool ignore_tail)
{
    if (g.at_client_rate())
        return zulo::test::match_channels(pattern, heard.samples, heard.channels).glitches(ignore_tail);
    const Span span = span_of(heard.samples, heard.channels);
    const size_t sent = size_t(double(kPatternFrames) * heard.rate / kRate);
    const size_t audio = span.frames - span.silent;
    return GlitchFigures{audio < sent ? sent - audio : 0, span.silent, 0};
}

// Sets the graph a case starts on and lets it settle.
void start_graph(const GraphCase &g)
{
    e2e::session().set_graph(g.rate, g.quantum, g.default_rate);
    e2e::sleep_s(0.2);
}

// Switches the graph as the case says while it lives, from its creation on.
class Switcher {
public:
    explicit Switcher(const GraphCase &g)
        : thread_([&g] {
              double now = 0;
              for (const GraphStep &s : g.switches) {
                  e2e::sleep_s(s.at_s - now);
                  now = s.at_s;
                  e2e::session().set_graph(s.rate, s.quantum);
              }
          })
    {
    }
    ~Switcher() { thread_.join(); }
    Switcher(const Switcher &) = delete;
    Switcher &operator=(const Switcher &) = delete;

private:
    std::thread thread_;
};

// pw-play's figures for the pattern on the same graph, with the same switches.
GlitchFigures reference_figures(const GraphCase &g, const std::vector<int16_t> &pattern)
{
    const std::string file = e2e::file_path("graph-reference.wav");
    const std::string capture = e2e::file_path("graph-reference-capture.wav");
    zulo::test::write_wav(file, zulo::test::Wav{kRate, kChannels, pattern});
    start_graph(g);
    e2e::session().capture_start(capture, g.capture_rate());
    {
        Switcher switches(g);
        e2e::session().play(file, 64);
    }
    e2e::sleep_s(0.3);
    e2e::session().capture_stop();
    // pw-play drops the file's last partial quantum.
    return figures_of(g, pattern, zulo::test::read_wav(capture), /*ignore_tail=*/true);
}

class Graphs : public e2e::ClientTest, public testing::WithParamInterface<std::tuple<GraphCase, HostCase>> {
protected:
    const GraphCase &graph() const { return std::get<0>(GetParam()); }
    const HostCase &host() const { return std::get<1>(GetParam()); }

    void SetUp() override
    {
        ClientTest::SetUp();
        const char *all = getenv("ZULO_E2E_ALL_GRAPHS");
        if (!graph().in_ci && !(all && *all == '1'))
            GTEST_SKIP() << "runs with ZULO_E2E_ALL_GRAPHS=1";
        use_profile(host().profile);
        zulo_config->fpc = graph().fpc;
    }
    void TearDown() override
    {
        ClientTest::TearDown();
        if (!IsSkipped())
            e2e::session().set_graph(kRate, 64, 48000);
    }

    // One play, checked for correctness; its glitch figures.
    std::optional<GlitchFigures> play_once(const std::vector<int16_t> &pattern);
};

std::optional<GlitchFigures> Graphs::play_once(const std::vector<int16_t> &pattern)
{
    const GraphCase &g = graph();
    const HostCase &h = host();
    const std::string wav = e2e::file_path(std::string("graph-") + g.name + "-" + h.profile + "-" + h.name + ".wav");
    const long xruns_before = e2e::session().xruns();
    start_graph(g);

    zulopw_client *c = create("zulo-e2e-graphs");
    if (!c) {
        ADD_FAILURE() << "no client";
        return std::nullopt;
    }
    if (h.pacing == Pacing::Preloaded)
        e2e::preload_loop(c, pattern);
    e2e::session().capture_start(wav, g.capture_rate());
    zulopw_start(c);
    e2e::HostRun run;
    double played_s = 0;
    {
        Switcher switches(g);
        // A host that falls far behind the graph is stopped.
        std::atomic<bool> give_up{false};
        std::thread watchdog([&] {
            for (int i = 0; i < 100 && !give_up; i++)
                e2e::sleep_s(kSentSeconds * 3 / 100);
            give_up = true;
        });
        played_s = e2e::seconds_of([&] { run = e2e::play(c, h.pacing, pattern, &give_up, h.sizing); });
        give_up = true;
        watchdog.join();
    }
    pw_time time{};
    pw_stream_get_time_n(c->stream, &time, sizeof time);
    const zulopw_stats while_playing = stats_of(c);
    e2e::wait_until([&] { return stats_of(c).frames_played >= run.committed; }, 3);
    e2e::sleep_s(0.3);
    e2e::session().capture_stop();
    const zulopw_stats stats = stats_of(c);
    zulopw_stop(c);
    zulopw_destroy(c);

    const zulo::test::Wav captured = zulo::test::read_wav(wav);
    EXPECT_EQ(captured.channels, kChannels);
    const GlitchFigures figures = figures_of(g, pattern, captured, false);
    printf("[graphs] %-16s %-14s %-9s graph %u Hz at the end; host %.2f s for %.2f s sent; %s; pending at most %zu "
           "frames (demand %zu, block %zu); host late %llu, BUFFER OVERRUN %llu, UNDERRUN %llu, EXTREME %llu; "
           "xruns %ld\n",
           g.name, h.profile, h.name, time.rate.denom, played_s, kSentSeconds, figures.text().c_str(),
           run.most_pending, run.most_demand, run.largest_block, (unsigned long long)while_playing.host_late,
           (unsigned long long)while_playing.overruns, (unsigned long long)while_playing.underruns,
           (unsigned long long)while_playing.extreme_underruns, e2e::session().xruns() - xruns_before);

    EXPECT_FALSE(run.refused) << "a get returned null after " << run.committed << " frames";
    EXPECT_EQ(run.committed, kPatternFrames);
    if (h.pacing == Pacing::LockStep || h.pacing == Pacing::Clock)
        EXPECT_EQ(stats.frames_played, run.committed);
    if (h.pacing == Pacing::LockStep) {
        // A turn ends at what the next cycle takes: at most that, and what
        // the cycle after it takes, and one block.
        EXPECT_LT(run.most_pending, 2 * run.most_demand + run.largest_block);
    }
    EXPECT_GT(played_s, kSentSeconds * (1 - kPaceTolerance) - double(run.most_pending) / kRate);
    EXPECT_LT(played_s, kSentSeconds * kHeldBack) << "the host was held back";

    if (g.at_client_rate()) {
        const zulo::test::CaptureMatch m = zulo::test::match_channels(pattern, captured.samples, captured.channels);
        EXPECT_TRUE(m.found()) << m.summary();
        EXPECT_EQ(m.repeated(), 0u) << m.summary() << e2e::queue_verdict(pattern, captured.channels);
        EXPECT_EQ(m.altered(), 0u) << m.summary();
    }
    return figures;
}

TEST_P(Graphs, PlaysInRealTime)
{
    const GraphCase &g = graph();
    const HostCase &h = host();
    const auto pattern = zulo::test::make_pattern(kPatternFrames, kChannels, zuloexp_profile * 7919u + 1);
    // The hosts of one graph follow each other and share its reference.
    zulo::test::within_reference(
        std::string("graph ") + g.name + " " + h.profile + " " + h.name, g.block(),
        [&] { return reference_figures(g, pattern); }, [&] { return play_once(pattern); }, 2,
        std::string("graph ") + g.name);
}

INSTANTIATE_TEST_SUITE_P(Matrix, Graphs, testing::Combine(testing::ValuesIn(kGraphs), testing::ValuesIn(kHosts)),
                         [](const testing::TestParamInfo<std::tuple<GraphCase, HostCase>> &info) {
                             const HostCase &h = std::get<1>(info.param);
                             return std::string(std::get<0>(info.param).name) + "_" + h.profile + "_" + h.name;
                         });

// Graphs whose cycle is shorter than the client's period (a low-latency
// program forced the quantum down), with a lock-step host that does its
// work between get and send and so is late at times by more than a cycle.
// PipeWire's profiler shows whether our node keeps the graph's cycle past
// its duration; a pw-play beside us, playing the pattern while our client
// plays silence, keeps its glitch figures within those of pw-play alone.
// CI runs the first graph; the others run with ZULO_E2E_ALL_GRAPHS=1.
// ZULO_E2E_SLOW_HOST_MS=N makes every block N ms late (the figure of a slow
// host), and the late share of the graph's cycles is printed.
struct ShortCycle {
    const char *graph; // a row of kGraphs
    bool in_ci;
};

const ShortCycle kShortCycles[] = {
    {"fpc1024_on_48000_64", true},
    {"44100_32", false},
    {"fpc1024_on_96000_256", false},
};

const GraphCase &graph_named(const char *name)
{
    for (const GraphCase &g : kGraphs)
        if (std::string(g.name) == name)
            return g;
    throw std::logic_error(std::string("no graph ") + name);
}

const char *const kLockStep[] = {"notif_spice", "signal_spice"};

// Our client plays silence for `seconds` while its host is late: `every_ms`
// before each block, or, without it, for two of the graph's cycles before
// every other block.
struct SlowHost {
    zulopw_client *client;
    double seconds;
    int every_ms;
    int graph_rate, quantum;

    void run(const std::atomic<bool> &stop) const
    {
        const int32_t fpc = zulo_config->fpc;
        const auto late_at_times = std::chrono::microseconds(int64_t(2) * quantum * 1000000 / graph_rate);
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (uint32_t block = 0; !stop && std::chrono::steady_clock::now() < end; block++) {
            auto *at = static_cast<int16_t *>(zulopw_get_buffer(client, 0));
            if (!at)
                return;
            if (every_ms)
                std::this_thread::sleep_for(std::chrono::milliseconds(every_ms));
            else if (block % 2 == 1)
                std::this_thread::sleep_for(late_at_times);
            std::fill(at, at + size_t(fpc) * kChannels, int16_t(0));
            zulopw_release_buffer(client, fpc);
        }
    }
};

// The name the profiler knows our stream's node by.
std::string node_name(zulopw_client *c)
{
    pw_thread_loop_lock(c->loop);
    const char *name = pw_properties_get(pw_stream_get_properties(c->stream), PW_KEY_NODE_NAME);
    std::string copy = name ? name : "";
    pw_thread_loop_unlock(c->loop);
    return copy;
}

int slow_host_ms()
{
    const char *ms = getenv("ZULO_E2E_SLOW_HOST_MS");
    return ms ? atoi(ms) : 0;
}

class ShortCycles : public e2e::ClientTest,
                    public testing::WithParamInterface<std::tuple<ShortCycle, const char *>> {
protected:
    const GraphCase &graph() const { return graph_named(std::get<0>(GetParam()).graph); }
    void SetUp() override
    {
        ClientTest::SetUp();
        const char *all = getenv("ZULO_E2E_ALL_GRAPHS");
        if (!std::get<0>(GetParam()).in_ci && !(all && *all == '1'))
            GTEST_SKIP() << "runs with ZULO_E2E_ALL_GRAPHS=1";
        use_profile(std::get<1>(GetParam()));
        zulo_config->fpc = graph().fpc;
    }
    void TearDown() override
    {
        ClientTest::TearDown();
        if (!IsSkipped())
            e2e::session().set_graph(kRate, 64, 48000);
    }
};

TEST_P(ShortCycles, LateHostKeepsNoCyclePastItsEnd)
{
    const GraphCase &g = graph();
    const auto pattern = zulo::test::make_pattern(kPatternFrames, kChannels, 4099);
    e2e::ProfilerWatch watch;
    ASSERT_TRUE(watch.ok()) << "no profiler in the session";
    const std::string what = std::string("short cycles ") + g.name + " " + std::get<1>(GetParam());
    zulo::test::within_reference(what, g.block(), [&] { return reference_figures(g, pattern); }, [&]() -> std::optional<GlitchFigures> {
        const std::string file = e2e::file_path("short-cycles-pattern.wav");
        const std::string capture = e2e::file_path("short-cycles-capture.wav");
        zulo::test::write_wav(file, zulo::test::Wav{kRate, kChannels, pattern});
        start_graph(g);
        zulopw_client *c = create("zulo-e2e-short-cycles");
        if (!c) {
            ADD_FAILURE() << "no client";
            return std::nullopt;
        }
        zulopw_start(c);
        std::atomic<bool> stop{false};
        const SlowHost host{c, kSentSeconds + 1.5, slow_host_ms(), g.capture_rate(), g.quantum};
        std::thread ours([&] { host.run(stop); });
        e2e::sleep_s(0.5);
        e2e::session().capture_start(capture, g.capture_rate());
        watch.start();
        e2e::session().play(file, g.fpc);
        const e2e::ProfilerCounts counts = watch.counts();
        e2e::sleep_s(0.3);
        e2e::session().capture_stop();
        stop = true;
        ours.join();
        const zulopw_stats stats = stats_of(c);
        const std::string our_name = node_name(c);
        zulopw_stop(c);
        zulopw_destroy(c);

        const auto node = counts.nodes.find(our_name);
        if (node == counts.nodes.end()) {
            std::string seen;
            for (const auto &[name, n] : counts.nodes)
                seen += " " + name;
            ADD_FAILURE() << "the profiler never saw our node " << our_name << "; it saw" << seen;
        }
        EXPECT_GT(counts.cycles, 0u);
        const e2e::ProfilerCounts::Node mine = node == counts.nodes.end() ? e2e::ProfilerCounts::Node{} : node->second;
        const auto play = counts.nodes.find("pw-play");
        const e2e::ProfilerCounts::Node theirs = play == counts.nodes.end() ? e2e::ProfilerCounts::Node{} : play->second;
        printf("[short cycles] %-20s %-12s host late %s: graph cycles %llu, late %llu (%.1f %%); our node past "
               "its cycle %llu of %llu (longest %.2f ms), pw-play %llu of %llu; host_late %llu, lock_busy %llu\n",
               g.name, std::get<1>(GetParam()), host.every_ms ? (std::to_string(host.every_ms) + " ms").c_str() : "at times",
               (unsigned long long)counts.cycles, (unsigned long long)counts.late, 100 * counts.late_share(),
               (unsigned long long)mine.past_cycle, (unsigned long long)mine.cycles, double(mine.longest_ns) / 1e6,
               (unsigned long long)theirs.past_cycle, (unsigned long long)theirs.cycles,
               (unsigned long long)stats.host_late, (unsigned long long)stats.lock_busy);
        // A node's wake-up on a busy machine can miss a short cycle now and
        // then, ours like pw-play's: ours may miss no more than a few more.
        EXPECT_LE(mine.past_cycle, 2 * theirs.past_cycle + mine.cycles / 50 + 4)
            << "our node kept the graph's cycle past its end";
        return figures_of(g, pattern, zulo::test::read_wav(capture), /*ignore_tail=*/true);
    });
}

INSTANTIATE_TEST_SUITE_P(Graphs, ShortCycles,
                         testing::Combine(testing::ValuesIn(kShortCycles), testing::ValuesIn(kLockStep)),
                         [](const testing::TestParamInfo<std::tuple<ShortCycle, const char *>> &info) {
                             return std::string(std::get<0>(info.param).graph) + "_" + std::get<1>(info.param);
                         });

// Long cycles, a healthy lock-step play: the turn keeps a cycle's demand
// pending, which on these quanta is above the fixed figure of the pending
// lines; they speak only of audio piling up beyond it, so none is printed.
struct LongCycle {
    int quantum, channels;
};

const LongCycle kLongCycles[] = {{1024, 2}, {1024, 6}, {2048, 2}, {2048, 6}};

class LongCycles : public e2e::ClientTest,
                   public testing::WithParamInterface<std::tuple<LongCycle, const char *>> {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        use_profile(std::get<1>(GetParam()));
        zulo_config->channels = std::get<0>(GetParam()).channels;
    }
    void TearDown() override
    {
        ClientTest::TearDown();
        e2e::session().set_graph(kRate, 64, 48000);
    }
};

TEST_P(LongCycles, HealthyPlayPrintsNoUnderrun)
{
    const LongCycle &lc = std::get<0>(GetParam());
    const auto pattern = zulo::test::make_pattern(size_t(kRate * 3 / 2), size_t(lc.channels), 7);
    e2e::session().set_graph(kRate, lc.quantum);
    e2e::sleep_s(0.2);
    zulopw_stats stats{};
    e2e::HostRun run;
    const std::string printed = e2e::stdout_of([&] {
        zulopw_client *c = create("zulo-e2e-long-cycles");
        ASSERT_NE(c, nullptr);
        zulopw_start(c);
        run = e2e::play(c, Pacing::LockStep, pattern, nullptr, Sizing::Fpc);
        e2e::wait_until([&] { return stats_of(c).frames_played >= run.committed; }, 3);
        stats = stats_of(c);
        zulopw_stop(c);
        zulopw_destroy(c);
    });
    EXPECT_EQ(run.committed, pattern.size() / size_t(lc.channels));
    EXPECT_EQ(stats.frames_played, run.committed);
    EXPECT_EQ(stats.underruns, 0u);
    EXPECT_EQ(stats.extreme_underruns, 0u);
    EXPECT_EQ(printed.find("UNDERRUN"), std::string::npos) << printed.substr(0, 400);
}

INSTANTIATE_TEST_SUITE_P(Quanta, LongCycles,
                         testing::Combine(testing::ValuesIn(kLongCycles), testing::ValuesIn(kLockStep)),
                         [](const testing::TestParamInfo<std::tuple<LongCycle, const char *>> &info) {
                             const LongCycle &lc = std::get<0>(info.param);
                             return std::to_string(lc.quantum) + "_" + std::to_string(lc.channels) + "ch_" +
                                    std::get<1>(info.param);
                         });

} // namespace
