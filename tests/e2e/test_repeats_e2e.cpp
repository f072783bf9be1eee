// SPDX-License-Identifier: MIT
// Where a block heard twice at the sink comes from. notif_spice with a host
// that writes fpc frames per get, on the 44100 Hz graph at a quantum of 64
// switched to 1024 and back mid-play; the capture is searched channel by
// channel for audio heard again, and a repeat on both channels at once (a
// whole frame) is set against the log of the cycles (a build with
// -DZULO_CYCLE_TRACE=ON): a block our cycles queued twice is ours, a block
// they queued once and the sink heard twice was replayed by the graph. pw-play
// plays the same pattern through the same graph, as often, for comparison.
//
// By hand only: ZULO_REPEAT_PLAYS=N (N plays of each, ZULO_REPEAT_SECONDS
// long, 12 by default). Without it the test is skipped.
#include "e2e_session.h"
#include "paced_host.h"
#include "wav.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kRate = zulo::test::PwSession::kRate;
constexpr int kChannels = zulo::test::PwSession::kChannels;

// Sent frames heard again: on one channel, from capture frame `at` on.
struct Repeat {
    size_t at, sent_first, frames;
    int channel;
};

// Walks one channel of the capture along the sent pattern (whose samples
// repeat no closer than 32768 frames) and lists the runs of samples that
// were heard before.
std::vector<Repeat> repeats_of_channel(const std::vector<int16_t> &sent, const std::vector<int16_t> &heard, int c)
{
    const long n_sent = long(sent.size() / kChannels), n_heard = long(heard.size() / kChannels);
    std::vector<Repeat> runs;
    long next = 0, furthest = -1; // the sent frame expected next; the furthest heard
    for (long i = 0; i < n_heard; i++) {
        const int16_t v = heard[size_t(i * kChannels + c)];
        if (v == 0)
            continue;
        long j = -1;
        for (long d = 0; d < 8192 && j < 0; d++) {
            if (next + d < n_sent && sent[size_t((next + d) * kChannels + c)] == v)
                j = next + d;
            else if (d && next - d >= 0 && sent[size_t((next - d) * kChannels + c)] == v)
                j = next - d;
        }
        if (j < 0)
            continue; // not the pattern near here
        if (j <= furthest) {
            if (!runs.empty() && runs.back().channel == c && runs.back().at + runs.back().frames == size_t(i) &&
                runs.back().sent_first + runs.back().frames == size_t(j))
                runs.back().frames++;
            else
                runs.push_back({size_t(i), size_t(j), 1, c});
        }
        furthest = std::max(furthest, j);
        next = j + 1;
    }
    return runs;
}

// Repeats on every channel at the same capture frames and sent frames.
std::vector<Repeat> whole_frame_repeats(const std::vector<Repeat> &left, const std::vector<Repeat> &right)
{
    std::vector<Repeat> both;
    for (const Repeat &l : left)
        for (const Repeat &r : right)
            if (l.at == r.at && l.sent_first == r.sent_first)
                both.push_back({l.at, l.sent_first, std::min(l.frames, r.frames), -1});
    return both;
}

// One line of the cycle log (zulo_cycle_trace.cpp).
struct TracedCycle {
    long long t_ns;
    unsigned long long first;
    unsigned frames, requested, pending;
    std::string buffer, kind;
};

std::vector<TracedCycle> read_trace(const std::string &path)
{
    std::vector<TracedCycle> cycles;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        TracedCycle c;
        if (fields >> c.t_ns >> c.first >> c.frames >> c.requested >> c.pending >> c.buffer >> c.kind)
            cycles.push_back(c);
    }
    return cycles;
}

// How our cycles carried the sent frames of a repeat: the cycles that
// queued any of them, and whether one frame went out in two cycles.
struct Verdict {
    std::vector<size_t> cycles; // indices into the log
    bool queued_twice = false;
};

Verdict judge(const std::vector<TracedCycle> &log, const Repeat &r)
{
    Verdict v;
    std::vector<int> times(r.frames, 0);
    for (size_t i = 0; i < log.size(); i++) {
        const TracedCycle &c = log[i];
        if (c.kind != "data")
            continue;
        const size_t from = std::max<size_t>(c.first, r.sent_first);
        const size_t to = std::min<size_t>(c.first + c.frames, r.sent_first + r.frames);
        if (from >= to)
            continue;
        v.cycles.push_back(i);
        for (size_t f = from; f < to; f++)
            v.queued_twice |= ++times[f - r.sent_first] > 1;
    }
    return v;
}

int env_int(const char *name, int fallback)
{
    const char *v = getenv(name);
    return v && *v ? atoi(v) : fallback;
}

class Repeats : public e2e::ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        if (env_int("ZULO_REPEAT_PLAYS", 0) <= 0)
            GTEST_SKIP() << "a study by hand: ZULO_REPEAT_PLAYS=N";
        use_profile("notif_spice");
    }
    void TearDown() override
    {
        ClientTest::TearDown();
        e2e::session().set_graph(kRate, 64, 48000);
    }

    // The graph of the study, switched while `seconds` of audio play.
    static std::thread switches(double seconds)
    {
        return std::thread([seconds] {
            e2e::sleep_s(seconds / 3);
            e2e::session().set_graph(kRate, 1024);
            e2e::sleep_s(seconds / 3);
            e2e::session().set_graph(kRate, 64);
        });
    }

    static std::vector<Repeat> repeats_in(const std::vector<int16_t> &pattern, const std::string &capture,
                                          std::vector<Repeat> *one_channel)
    {
        const zulo::test::Wav heard = zulo::test::read_wav(capture);
        const auto left = repeats_of_channel(pattern, heard.samples, 0);
        const auto right = repeats_of_channel(pattern, heard.samples, 1);
        *one_channel = left;
        one_channel->insert(one_channel->end(), right.begin(), right.end());
        return whole_frame_repeats(left, right);
    }
};

TEST_F(Repeats, EveryWholeFrameRepeatIsExplained)
{
    const int plays = env_int("ZULO_REPEAT_PLAYS", 0);
    const double seconds = env_int("ZULO_REPEAT_SECONDS", 12);
    const char *trace_path = getenv("ZULO_CYCLE_TRACE_FILE");
    const auto pattern = zulo::test::make_pattern(size_t(seconds * kRate), kChannels, 31337);
    const std::string file = e2e::file_path("repeats-pattern.wav");
    zulo::test::write_wav(file, zulo::test::Wav{kRate, kChannels, pattern});
    size_t ours_whole = 0, ours_channel = 0, ours_queued_twice = 0, ref_whole = 0, ref_channel = 0;
    int plays_with_whole = 0, ref_plays_with_whole = 0;

    for (int play = 0; play < plays; play++) {
        // Ours.
        const std::string capture = e2e::file_path("repeats-capture.wav");
        e2e::session().set_graph(kRate, 64);
        e2e::sleep_s(0.2);
        zulopw_client *c = create("zulo-e2e-repeats");
        ASSERT_NE(c, nullptr);
        e2e::session().capture_start(capture, kRate);
        zulopw_start(c);
        std::thread graph = switches(seconds);
        const e2e::HostRun run = e2e::play(c, e2e::Pacing::LockStep, pattern, nullptr, e2e::Sizing::Fpc);
        graph.join();
        e2e::wait_until([&] { return e2e::stats_of(c).frames_played >= run.committed; }, 3);
        e2e::sleep_s(0.3);
        e2e::session().capture_stop();
        zulopw_stop(c);
        zulopw_destroy(c); // writes the cycle log
        std::vector<Repeat> channel;
        const std::vector<Repeat> whole = repeats_in(pattern, capture, &channel);
        const std::vector<TracedCycle> log = trace_path ? read_trace(trace_path) : std::vector<TracedCycle>{};
        ours_whole += whole.size();
        ours_channel += channel.size() - std::min(channel.size(), 2 * whole.size());
        plays_with_whole += !whole.empty();
        for (const Repeat &r : whole) {
            printf("[repeats] ours, play %d: sent frames %zu..%zu heard again at capture frame %zu (%.3f s)\n", play,
                   r.sent_first, r.sent_first + r.frames - 1, r.at, double(r.at) / kRate);
            if (log.empty())
                continue;
            const Verdict v = judge(log, r);
            ours_queued_twice += v.queued_twice;
            for (size_t i : v.cycles)
                for (size_t k = i ? i - 1 : i; k <= std::min(i + 1, log.size() - 1); k++)
                    printf("[repeats]   cycle %zu: t %lld first %llu frames %u requested %u pending %u buffer %s "
                           "%s\n",
                           k, log[k].t_ns, log[k].first, log[k].frames, log[k].requested, log[k].pending,
                           log[k].buffer.c_str(), log[k].kind.c_str());
            printf("[repeats]   our cycles queued these frames %s\n", v.queued_twice ? "TWICE: ours" : "once");
            EXPECT_FALSE(v.queued_twice) << "our cycles queued sent frames " << r.sent_first << " twice";
        }

        // pw-play through the same graph.
        const std::string ref_capture = e2e::file_path("repeats-reference.wav");
        e2e::session().set_graph(kRate, 64);
        e2e::sleep_s(0.2);
        e2e::session().capture_start(ref_capture, kRate);
        std::thread ref_graph = switches(seconds);
        e2e::session().play(file, 64);
        ref_graph.join();
        e2e::sleep_s(0.3);
        e2e::session().capture_stop();
        std::vector<Repeat> ref_one;
        const std::vector<Repeat> ref = repeats_in(pattern, ref_capture, &ref_one);
        ref_whole += ref.size();
        ref_channel += ref_one.size() - std::min(ref_one.size(), 2 * ref.size());
        ref_plays_with_whole += !ref.empty();
        for (const Repeat &r : ref)
            printf("[repeats] pw-play, play %d: sent frames %zu..%zu heard again at capture frame %zu (%.3f s)\n",
                   play, r.sent_first, r.sent_first + r.frames - 1, r.at, double(r.at) / kRate);
        printf("[repeats] play %d: ours %zu whole-frame repeats, %zu on one channel; pw-play %zu and %zu\n", play,
               whole.size(), channel.size() - std::min(channel.size(), 2 * whole.size()), ref.size(),
               ref_one.size() - std::min(ref_one.size(), 2 * ref.size()));
        fflush(stdout);
    }
    printf("[repeats] %d plays of %.0f s each: ours %zu whole-frame repeats in %d plays (%zu queued twice by our "
           "cycles), %zu on one channel; pw-play %zu whole-frame repeats in %d plays, %zu on one channel%s\n",
           plays, seconds, ours_whole, plays_with_whole, ours_queued_twice, ours_channel, ref_whole,
           ref_plays_with_whole, ref_channel, trace_path ? "" : " (no cycle log: ZULO_CYCLE_TRACE_FILE)");
}

} // namespace
