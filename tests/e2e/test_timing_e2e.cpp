// SPDX-License-Identifier: MIT
// Timing against the sink: the delay a host reads at a release is when that
// frame is heard, played_frames keeps the stream's rate and stands still
// while paused, a resume plays the kept frames first, a flush drops exactly
// what was pending, a pause lasts through a server restart, and an
// emulator's fixed ticks stay within a cap.
#include "e2e_session.h"
#include "median.h"
#include "sink_tap.h"
#include "test_clock.h"

#include <zuloton-pw/zuloton-pw.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 44100;
constexpr int64_t kEdgeSlackNs = 250000;

struct GraphCase {
    const char *name;
    int rate, quantum, default_rate; // as PwSession::set_graph takes them
    int graph_rate() const { return rate ? rate : default_rate; }
};

const GraphCase kGraphs[] = {
    {"r44100_q64", 44100, 64, 0},
    {"r48000_negotiated", 0, 0, 48000},
    {"r44100_q1024", 44100, 1024, 0},
};

void PrintTo(const GraphCase &g, std::ostream *os) { *os << g.name; }

// Longer runs by hand (figures for a report), short ones in CI.
double seconds_from_env(const char *name, double fallback)
{
    const char *v = getenv(name);
    return v && atof(v) > 0 ? atof(v) : fallback;
}

using zulo::test::monotonic_ns;

using zulo::test::median;

zulopw_timing timing_of(const zulopw_client *c)
{
    zulopw_timing t{};
    zulopw_get_timing(c, &t);
    return t;
}

// Writes frames of the step markers: every `every` frames a step of a
// quarter of full scale, 441 frames long, starting at a block's first frame.
class Markers {
public:
    explicit Markers(uint32_t every) : every_(every) {}
    // Fills a block; true when a step begins at its first frame.
    bool fill(int16_t *out, uint32_t frames, uint32_t channels)
    {
        const bool begins = sent_ >= next_;
        if (begins) {
            left_ = 441;
            next_ += every_;
        }
        for (uint32_t i = 0; i < frames; i++) {
            const int16_t v = left_ > 0 ? 8192 : 0;
            if (left_ > 0)
                left_--;
            for (uint32_t ch = 0; ch < channels; ch++)
                out[i * channels + ch] = v;
        }
        sent_ += frames;
        return begins;
    }
    uint64_t sent() const { return sent_; }

private:
    uint32_t every_;
    uint64_t sent_ = 0, next_ = uint64_t(kRate) / 4;
    uint32_t left_ = 0;
};

// Profiles and how their host paces itself: the lock-step get waits for
// its turn; the others keep a reserve of pending frames.
struct ProfileCase {
    const char *name;
    bool lock_step;
};

const ProfileCase kProfiles[] = {{"notif_callback", false}, {"notif_spice", true}, {"twin_cursor", false}};

// What one play of markers found.
struct MarkerPlay {
    std::vector<int64_t> diffs; // heard - predicted, per marker
    int64_t worst = 0, cycle_ns = 0;
    long outside = 0, xruns = 0;
};

// Plays markers under profile p and sets each against the edge heard
// nearest its prediction (the timing read just before its release:
// now_ns + delay_ns).
MarkerPlay play_markers(const ProfileCase &p, e2e::SinkTap &tap, double seconds)
{
    MarkerPlay play;
    zuloexp_profile = zuloexp_profile_by_name(p.name);
    zulopw_client *c = zulopw_create("timing-e2e", nullptr, nullptr);
    EXPECT_NE(c, nullptr);
    if (!c)
        return play;
    const uint32_t channels = c->format->info.channels;
    const long xruns_before = e2e::session().xruns();
    tap.start_recording();
    zulopw_start(c);
    EXPECT_TRUE(e2e::wait_streaming(c));
    Markers markers(kRate / 5);
    std::vector<int64_t> predicted;
    int misses = 0;
    while (markers.sent() < uint64_t(seconds * kRate) && misses < 100) {
        const int32_t demand = zulopw_next_cycle_frames(c);
        // A reserve of two cycles and 10 ms for the self-paced hosts.
        if (!p.lock_step && zulopw_pending_frames(c) > 2 * demand + kRate / 100) {
            e2e::sleep_s(0.0005);
            continue;
        }
        auto *out = static_cast<int16_t *>(zulopw_get_buffer(c));
        if (!out) {
            misses++;
            continue;
        }
        if (markers.fill(out, uint32_t(demand), channels)) {
            const zulopw_timing t = timing_of(c);
            predicted.push_back(t.now_ns + t.delay_ns);
        }
        zulopw_release_buffer(c, demand);
    }
    e2e::sleep_s(0.3);
    zulopw_stop(c);
    tap.stop_recording();
    zulopw_destroy(c);
    EXPECT_LT(misses, 100);

    const std::vector<int64_t> heard = tap.heard_edges(0.25f);
    EXPECT_GE(heard.size(), predicted.size()) << "every marker is heard";
    if (heard.empty())
        return play;
    for (int64_t want : predicted) {
        int64_t best = INT64_MAX;
        for (int64_t h : heard)
            if (std::llabs(h - want) < std::llabs(best))
                best = h - want;
        play.diffs.push_back(best);
        play.worst = std::llabs(best) > std::llabs(play.worst) ? best : play.worst;
    }
    // The arrival counts the sink's own period (a device plays a cycle's
    // frames from its end on), which the null sink does not report as
    // latency: on it the figures sit up to one cycle early. The edge of a
    // step found between two samples (through a resampler too) adds a
    // fraction of a millisecond.
    play.cycle_ns = int64_t(tap.quantum()) * 1000000000 / tap.rate();
    for (int64_t d : play.diffs)
        play.outside += d < -kEdgeSlackNs || d > play.cycle_ns + kEdgeSlackNs;
    play.xruns = std::max(e2e::session().xruns() - xruns_before, 0L);
    return play;
}

class DelayAtTheSink : public e2e::ClientTest, public testing::WithParamInterface<GraphCase> {};

// For each profile: the time each marker was predicted to be heard against
// its edge at the sink, within one graph cycle.
TEST_P(DelayAtTheSink, TheDelayReadAtAReleaseIsWhenItsFirstFrameIsHeard)
{
    const GraphCase &g = GetParam();
    e2e::session().set_graph(g.rate, g.quantum, g.default_rate);
    e2e::sleep_s(0.3);
    const double seconds = seconds_from_env("ZULO_TIMING_SECONDS", 2.0);
    e2e::SinkTap tap(g.graph_rate(), seconds * 4 + 4);
    ASSERT_EQ(tap.error(), "");
    ASSERT_TRUE(tap.calibrate()) << "no reference step reached the sink";

    for (const ProfileCase &p : kProfiles) {
        SCOPED_TRACE(p.name);
        // A host late for its cycle (silence before its marker) or a late
        // cycle of the graph (an xrun) moves what follows by a cycle, for
        // any client: a play with more markers outside than xruns PipeWire
        // logged is played once more.
        MarkerPlay play;
        for (int attempt = 0; attempt < 2; attempt++) {
            play = play_markers(p, tap, seconds);
            if (HasFatalFailure())
                return;
            printf("timing %s %s: %zu markers, heard - predicted median %+.2f ms, worst %+.2f ms (cycle %.2f ms), "
                   "%ld outside, %ld xruns\n",
                   g.name, p.name, play.diffs.size(), double(median(play.diffs)) / 1e6, double(play.worst) / 1e6,
                   double(play.cycle_ns) / 1e6, play.outside, play.xruns);
            fflush(stdout);
            if (play.outside <= play.xruns)
                break;
        }
#ifndef ZULO_SANITIZED_BUILD
        // A sanitized build's late cycles and host shift markers that PipeWire
        // logs no xrun for: there the figures above are printed, not bounded.
        EXPECT_LE(play.outside, play.xruns) << "markers heard outside [0, one cycle] of the delay read at their release";
#endif
    }
}

INSTANTIATE_TEST_SUITE_P(Graphs, DelayAtTheSink, testing::ValuesIn(kGraphs),
                         [](const testing::TestParamInfo<GraphCase> &info) { return info.param.name; });

// A notif_callback host that writes frames carrying their own index on
// every channel (index mod 32767 + 1: never silence), keeping a reserve of
// two cycles and 20 ms pending.
class IndexHost {
public:
    explicit IndexHost(zulopw_client *c) : c_(c) {}
    // Feeds the client for `seconds` of wall time.
    void feed(double seconds)
    {
        const int64_t end = monotonic_ns() + int64_t(seconds * 1e9);
        const uint32_t channels = c_->format->info.channels;
        while (monotonic_ns() < end) {
            const int32_t demand = zulopw_next_cycle_frames(c_);
            if (zulopw_pending_frames(c_) > 2 * demand + kRate / 50) {
                e2e::sleep_s(0.001);
                continue;
            }
            auto *out = static_cast<int16_t *>(zulopw_get_buffer(c_));
            ASSERT_NE(out, nullptr);
            for (int32_t i = 0; i < demand; i++)
                for (uint32_t ch = 0; ch < channels; ch++)
                    out[uint32_t(i) * channels + ch] = int16_t((released_ + uint64_t(i)) % 32767 + 1);
            ASSERT_EQ(zulopw_release_buffer(c_, demand), 0);
            released_ += uint64_t(demand);
        }
    }
    uint64_t released() const { return released_; }

private:
    zulopw_client *c_;
    uint64_t released_ = 0;
};

// Steps of the index in what the sink heard (silence skipped): each step
// that is not +1, as (index before, index after).
std::vector<std::pair<int64_t, int64_t>> index_jumps(const std::vector<float> &left, size_t *silent_run)
{
    std::vector<std::pair<int64_t, int64_t>> jumps;
    int64_t last = -1;
    size_t run = 0;
    *silent_run = 0;
    for (float v : left) {
        if (v == 0.0f) {
            *silent_run = std::max(*silent_run, ++run);
            continue;
        }
        run = 0;
        const int64_t index = int64_t(std::lround(v * 32768.0f)) - 1;
        if (last >= 0 && index != (last + 1) % 32767)
            jumps.push_back({last, index});
        last = index;
    }
    return jumps;
}

class TimingAtTheSink : public e2e::ClientTest {};

// played_frames keeps the stream's rate; a pause keeps the pending frames
// and the count, the resume plays the kept frames first and in order; a
// flush drops exactly what was pending, and the frames released after it
// play next. One play on a 1024-frame graph, checked at the sink.
TEST_F(TimingAtTheSink, PlayedFramesPauseAndFlush)
{
    e2e::session().set_graph(kRate, 1024);
    e2e::sleep_s(0.3);
    const double seconds = seconds_from_env("ZULO_TIMING_SECONDS", 2.0);
    e2e::SinkTap tap(kRate, seconds + 4);
    ASSERT_EQ(tap.error(), "");
    use_profile("notif_callback");
    zulopw_client *c = create("timing-e2e");
    ASSERT_NE(c, nullptr);
    zulopw_timing t{};
    EXPECT_EQ(zulopw_pause(c, 1), -EAGAIN) << "not started yet";
    tap.start_recording();
    zulopw_start(c);
    ASSERT_TRUE(e2e::wait_streaming(c));
    IndexHost host(c);
    host.feed(0.3);
    ASSERT_EQ(zulopw_get_timing(c, &t), 0);
    const long xruns_before = e2e::session().xruns();

    // The rate: played_frames, and the frames heard by now (played less
    // those still on their way), which moves with the clock between cycles.
    const zulopw_timing first = t;
    host.feed(seconds);
    ASSERT_EQ(zulopw_get_timing(c, &t), 0);
    const double elapsed = double(t.now_ns - first.now_ns) / 1e9;
    const double heard_rate =
        double((t.played_frames - t.queued_frames) - (first.played_frames - first.queued_frames)) / elapsed;
    const double played_rate = double(t.played_frames - first.played_frames) / elapsed;
    printf("timing played rate over %.2f s: played %.1f Hz, heard %.1f Hz\n", elapsed, played_rate, heard_rate);
    EXPECT_NEAR(heard_rate, kRate, kRate * 0.01);
    EXPECT_NEAR(double(t.played_frames - first.played_frames), kRate * elapsed, kRate * elapsed * 0.01 + 1024);

    // Pause: the count and the pending frames stand still.
    ASSERT_EQ(zulopw_pause(c, 1), 0);
    zulopw_timing paused{};
    zulopw_get_timing(c, &paused);
    EXPECT_GT(paused.pending_frames, 0);
    e2e::sleep_s(0.4);
    EXPECT_EQ(zulopw_pause(c, 1), 0) << "a second pause does nothing";
    ASSERT_EQ(zulopw_get_timing(c, &t), 0);
    EXPECT_EQ(t.played_frames, paused.played_frames);
    EXPECT_EQ(t.pending_frames, paused.pending_frames);
    EXPECT_EQ(t.queued_frames, 0) << "the device has played out";
    EXPECT_EQ(t.delay_ns, int64_t(t.pending_frames) * 1000000000 / kRate);
    ASSERT_EQ(zulopw_pause(c, 0), 0);
    host.feed(0.5);
    ASSERT_EQ(zulopw_get_timing(c, &t), 0);
    EXPECT_GT(t.played_frames, paused.played_frames);

    // Flush: exactly the pending frames go; what follows plays next.
    const int32_t dropped = zulopw_flush(c);
    const uint64_t flushed_at = host.released();
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(zulopw_pending_frames(c), 0);
    host.feed(0.5);
    zulopw_stop(c);
    e2e::sleep_s(0.1);
    tap.stop_recording();

    size_t silent_run = 0;
    const auto jumps = index_jumps(tap.left(), &silent_run);
    EXPECT_GE(silent_run, size_t(kRate * 0.3)) << "the pause was heard as silence";
    // One jump, the flush's: the pause lost nothing. A late cycle of the
    // graph (an xrun, which PipeWire logs) may keep a cycle from the
    // capture, for any client: one more jump of a cycle or less each.
    const long xruns = std::max(e2e::session().xruns() - xruns_before, 0L);
    const int64_t before_flush = int64_t(flushed_at - uint64_t(dropped) - 1) % 32767;
    const auto flush_jump = std::find_if(jumps.begin(), jumps.end(), [&](const auto &j) { return j.first == before_flush; });
    ASSERT_NE(flush_jump, jumps.end()) << "the flush dropped the frames pending at it";
    EXPECT_LE(jumps.size(), size_t(1 + xruns));
    const int64_t past_flush = (flush_jump->second - int64_t(flushed_at % 32767) + 32767) % 32767;
    EXPECT_LE(past_flush, xruns * 1024) << "the first frames released after the flush play next";
}

// A server restart while paused: the rebuilt stream stays paused (no
// cycle), the timing waits for its first cycle and then goes on counting.
TEST_F(TimingAtTheSink, APauseLastsThroughAReconnect)
{
    e2e::session().set_graph(kRate, 1024);
    e2e::sleep_s(0.3);
    use_profile("notif_callback");
    zulopw_client *c = create("timing-e2e");
    ASSERT_NE(c, nullptr);
    zulopw_start(c);
    ASSERT_TRUE(e2e::wait_streaming(c));
    IndexHost host(c);
    host.feed(0.5);
    zulopw_timing before{}, t{};
    ASSERT_EQ(zulopw_get_timing(c, &before), 0);
    ASSERT_EQ(zulopw_pause(c, 1), 0);
    const uint64_t cycles = e2e::stats_of(c).cycles;

    e2e::session().kill_server();
    e2e::sleep_s(0.3);
    e2e::session().restart_server();
    ASSERT_TRUE(e2e::wait_until([&] { return e2e::stream_state(c) == PW_STREAM_STATE_PAUSED; }, 10))
        << "the rebuilt stream is paused";
    EXPECT_EQ(e2e::stats_of(c).cycles, cycles) << "no cycle while paused";
    EXPECT_EQ(zulopw_get_timing(c, &t), -EAGAIN) << "no cycle of the new stream yet";
    EXPECT_GE(t.played_frames, before.played_frames);
    EXPECT_EQ(t.queued_frames, 0);

    ASSERT_EQ(zulopw_pause(c, 0), 0);
    ASSERT_TRUE(e2e::wait_streaming(c, 10));
    host.feed(0.5);
    ASSERT_EQ(zulopw_get_timing(c, &t), 0);
    EXPECT_GT(t.played_frames, before.played_frames);
    EXPECT_LT(t.delay_ns, 200000000) << "pending and queued of the new stream only";
}

// The emulator's host: 735 frames a tick at 60 Hz, whatever the graph takes,
// with two stalls of 500 ms whose ticks it then makes back to back. A cap of
// three ticks keeps the pending audio and the delay bounded.
class EmulatorWithACap : public e2e::ClientTest, public testing::WithParamInterface<GraphCase> {};

TEST_P(EmulatorWithACap, PendingStaysWithinTheCapAndTheDelayBounded)
{
    const GraphCase &g = GetParam();
    e2e::session().set_graph(g.rate, g.quantum, g.default_rate);
    e2e::sleep_s(0.3);
    use_profile("notif_callback");
    zulopw_client *c = create("timing-emulator");
    ASSERT_NE(c, nullptr);
    constexpr int32_t tick_frames = 735, cap = 3 * tick_frames;
    ASSERT_EQ(zulopw_set_max_pending(c, cap), 0);
    zulopw_start(c);
    ASSERT_TRUE(e2e::wait_streaming(c));
    const uint32_t channels = c->format->info.channels;
    const double seconds = seconds_from_env("ZULO_TIMING_SECONDS", 2.0) + 1.0;
    const int ticks = int(seconds * 60);
    std::vector<int64_t> pending, delay;
    const int64_t start = monotonic_ns();
    for (int tick = 0; tick < ticks; tick++) {
        const int64_t due = start + int64_t(tick) * 1000000000 / 60;
        const int64_t now = monotonic_ns();
        if (due > now)
            e2e::sleep_s(double(due - now) / 1e9);
        if (tick == 60 || tick == 120)
            e2e::sleep_s(0.5); // a stall; its ticks follow back to back
        // A reserve of one tick of silence first.
        for (int block = 0; block < (tick == 0 ? 2 : 1); block++) {
            auto *out = static_cast<int16_t *>(zulopw_get_buffer(c));
            ASSERT_NE(out, nullptr);
            for (uint32_t i = 0; i < uint32_t(tick_frames) * channels; i++)
                out[i] = block ? int16_t((i / channels) % 200 * 40) : 0;
            ASSERT_EQ(zulopw_release_buffer(c, tick_frames), 0);
        }
        zulopw_timing t{};
        if (zulopw_get_timing(c, &t) == 0) {
            pending.push_back(t.pending_frames);
            delay.push_back(t.delay_ns);
        }
    }
    const zulopw_stats stats = e2e::stats_of(c);
    zulopw_stop(c);
    ASSERT_FALSE(pending.empty());
    const int32_t demand = zulopw_next_cycle_frames(c);
    const int64_t most_pending = *std::max_element(pending.begin(), pending.end());
    const int64_t most_delay = *std::max_element(delay.begin(), delay.end());
    printf("timing emulator %s: cap %d, pending median %lld max %lld frames, delay median %.1f max %.1f ms, "
           "%llu frames capped, %llu of silence\n",
           g.name, cap, (long long)median(pending), (long long)most_pending, double(median(delay)) / 1e6,
           double(most_delay) / 1e6, (unsigned long long)stats.capped_frames,
           (unsigned long long)stats.silence_frames);
    EXPECT_LE(most_pending, std::max(cap, demand));
    // The cap's frames and what the graph holds: two cycles and the device.
    EXPECT_LE(most_delay, int64_t(cap + 4 * demand) * 1000000000 / kRate);
    EXPECT_GE(stats.capped_frames, uint64_t(2 * (30 - 3) * tick_frames) * 9 / 10) << "each stall's backlog went";
}

INSTANTIATE_TEST_SUITE_P(Graphs, EmulatorWithACap, testing::Values(kGraphs[0], kGraphs[1]),
                         [](const testing::TestParamInfo<GraphCase> &info) { return info.param.name; });

} // namespace
