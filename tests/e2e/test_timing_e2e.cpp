// SPDX-License-Identifier: MIT
// Timing against the sink: the delay a host reads at a release is when that
// frame is heard, played_frames keeps the stream's rate and stands still
// while paused, a resume plays the kept frames first, a flush drops exactly
// what was pending, and an emulator's fixed ticks stay within a cap.
#include "e2e_session.h"
#include "sink_tap.h"

#include <zuloton-pw/zuloton-pw.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

int64_t median(std::vector<int64_t> v)
{
    if (v.empty())
        return 0;
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
    return v[v.size() / 2];
}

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

class DelayAtTheSink : public e2e::ClientTest, public testing::WithParamInterface<GraphCase> {};

// For each profile: the time each marker was predicted to be heard (the
// timing read just before its release: now_ns + delay_ns) against its edge
// at the sink, within one graph cycle.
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
        use_profile(p.name);
        zulopw_client *c = create("timing-e2e");
        ASSERT_NE(c, nullptr);
        const uint32_t channels = c->format->info.channels;
        tap.start_recording();
        zulopw_start(c);
        ASSERT_TRUE(e2e::wait_streaming(c));
        Markers markers(kRate / 5);
        std::vector<int64_t> predicted;
        int misses = 0;
        while (markers.sent() < uint64_t(seconds * kRate) && misses < 100) {
            const int32_t demand = zulopw_next_cycle_frames(c);
            // A reserve of two cycles and 5 ms for the self-paced hosts.
            if (!p.lock_step && zulopw_pending_frames(c) > 2 * demand + kRate / 200) {
                e2e::sleep_s(0.0005);
                continue;
            }
            auto *out = static_cast<int16_t *>(zulopw_get_buffer(c));
            if (!out) {
                misses++;
                continue;
            }
            const bool marker = markers.fill(out, uint32_t(demand), channels);
            if (marker) {
                const zulopw_timing t = timing_of(c);
                predicted.push_back(t.now_ns + t.delay_ns);
            }
            zulopw_release_buffer(c, demand);
        }
        e2e::sleep_s(0.3);
        zulopw_stop(c);
        tap.stop_recording();
        zulopw_destroy(c);
        client_ = nullptr;
        EXPECT_LT(misses, 100);

        const std::vector<int64_t> heard = tap.heard_edges(0.25f);
        std::vector<int64_t> diffs;
        for (int64_t want : predicted) {
            int64_t best = INT64_MAX;
            for (int64_t h : heard)
                if (std::llabs(h - want) < std::llabs(best))
                    best = h - want;
            if (best != INT64_MAX)
                diffs.push_back(best);
        }
        ASSERT_GE(diffs.size(), predicted.size() * 3 / 4) << heard.size() << " edges heard";
        int64_t worst = 0;
        for (int64_t d : diffs)
            worst = std::llabs(d) > std::llabs(worst) ? d : worst;
        const int64_t med = median(diffs);
        const int64_t cycle_ns = int64_t(tap.quantum()) * 1000000000 / g.graph_rate();
        printf("timing %s %s: %zu markers, heard - predicted median %+.2f ms, worst %+.2f ms (cycle %.2f ms)\n",
               g.name, p.name, diffs.size(), double(med) / 1e6, double(worst) / 1e6, double(cycle_ns) / 1e6);
        fflush(stdout);
        // The arrival counts the sink's own period (a device plays a cycle's
        // frames from its end on), which the null sink does not report as
        // latency: on it the figures sit up to one cycle early. The edge of
        // a step found between two samples (through a resampler too) and the
        // clock of the read add a fraction of a millisecond.
        for (int64_t d : diffs) {
            EXPECT_GE(d, -kEdgeSlackNs);
            EXPECT_LE(d, cycle_ns + kEdgeSlackNs);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Graphs, DelayAtTheSink, testing::ValuesIn(kGraphs),
                         [](const testing::TestParamInfo<GraphCase> &info) { return info.param.name; });

} // namespace
