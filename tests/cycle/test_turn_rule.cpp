// SPDX-License-Identifier: MIT
// When the lock-step profiles hand the host its turn and how many blocks a
// turn brings, on graphs that do not run the client's own rate and period:
// a test thread plays the realtime side on a fake stream whose `requested`
// follows a table (58/59 is a 44100 Hz client on a 48000 Hz graph of 64;
// 1024 a forced quantum), while a host thread writes fpc frames per get or
// what zulopw_next_cycle_frames says. Every wait is bounded; a cycle left
// short is allowed only where the host was late (counted by the library) or
// the graph had just changed.
#include "fake_stream.h"
#include "host_profiles.h"
#include "test_audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t fpc = 64;
constexpr uint32_t rate = 44100;

using Profile = HostProfile;
const auto &profiles = lock_step_profiles;

// A stretch of cycles that all request the same pattern of frames.
struct Segment {
    std::vector<uint32_t> requested; // repeated cycle by cycle
    int cycles;
};

struct Case {
    const char *name;
    std::vector<Segment> graph;
    bool uses_query;       // the host writes zulopw_next_cycle_frames, else fpc
    int min_blocks, max_blocks; // sends per steady cycle with the host on time; -1: not checked
};

const Case cases[] = {
    {"own_graph_naive", {{{64}, 300}}, false, 1, 1},
    {"own_graph_query", {{{64}, 300}}, true, 1, 1},
    {"resampled_48k_naive", {{{58, 59, 59, 58, 59}, 400}}, false, 0, 1},
    {"resampled_48k_query", {{{58, 59, 59, 58, 59}, 400}}, true, 0, 1},
    {"quantum_1024_naive", {{{1024}, 40}}, false, 16, 16},
    {"quantum_1024_query", {{{1024}, 40}}, true, 1, 1},
    {"quantum_switches_naive", {{{64}, 100}, {{1024}, 20}, {{64}, 100}, {{941, 940}, 20}}, false, -1, -1},
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// One cycle as the realtime side saw it.
struct CycleRecord {
    uint32_t requested;
    uint32_t played;        // frames of the chunk (silence included)
    uint32_t pending_after; // frames pending once the turn was over
    uint32_t want_after;    // the next cycle's demand by then
    uint32_t blocks;        // sends since the cycle before
    uint64_t host_late;     // running count
    bool first_of_segment;
    bool send_in_flight;    // a send was begun and not yet done: its block may come after pending_after
};

class TurnRule : public testing::TestWithParam<std::tuple<Profile, Case>> {
protected:
    TurnRule()
    {
        __atomic_store_n(&buffer_ready, 0, __ATOMIC_SEQ_CST);
    }
    const Profile &profile() const { return std::get<0>(GetParam()); }
    const Case &graph_case() const { return std::get<1>(GetParam()); }

    fake::Stream stream{2, 8192};
    fake::Client client{stream, process_notif_callback, std::get<0>(GetParam()).callback};
};

TEST_P(TurnRule, TurnsKeepEveryCycleFullAndPendingBounded)
{
    const Profile &p = profile();
    const Case &gc = graph_case();
    std::atomic<bool> done{false};
    std::atomic<uint32_t> sends{0}, sends_done{0};
    std::vector<CycleRecord> records;
    uint32_t written = 0;
    uint32_t largest_block = fpc;

    audio::stdout_of([&] {
        std::thread host([&] {
            while (!done) {
                void *at = p.get(client.get());
                if (!at)
                    break;
                const uint32_t frames = gc.uses_query ? uint32_t(zulopw_next_cycle_frames(client.get())) : fpc;
                largest_block = std::max(largest_block, frames);
                audio::write_frames(at, written, frames);
                written += frames;
                sends++; // before the send, which may end the turn
                p.send(client.get(), int32_t(frames));
                sends_done++;
            }
        });
        auto next = Clock::now();
        uint32_t sends_seen = 0;
        for (const Segment &seg : gc.graph) {
            for (int i = 0; i < seg.cycles; i++) {
                const uint32_t requested = seg.requested[size_t(i) % seg.requested.size()];
                next += std::chrono::nanoseconds(int64_t(requested) * 1000000000 / rate);
                std::this_thread::sleep_until(next);
                stream.set_requested(requested);
                client.cycle();
                // In this order: a send that commits after the look at the
                // pending audio is either counted in this cycle's blocks or
                // seen in flight here.
                const uint32_t done_before = sends_done.load();
                const uint32_t pending =
                    uint32_t(__atomic_load_n(&client->write_pos, __ATOMIC_ACQUIRE)) / audio::frame_bytes;
                const uint32_t now_sent = sends.load();
                records.push_back({requested, stream.queued().back().size / audio::frame_bytes, pending,
                                   uint32_t(zulopw_next_cycle_frames(client.get())), now_sent - sends_seen,
                                   client.stats().host_late, i == 0, now_sent != done_before});
                sends_seen = now_sent;
            }
        }
        done = true;
        zulopw_poll_stop(client.get()); // releases the host's last get
        host.join();
    });

    // In order, none lost, none repeated: the chunks are the host's frames
    // from 0 on, where they are not silence.
    int64_t next_frame = 0;
    for (const fake::Queued &q : stream.queued()) {
        if (audio::all_zero(q.bytes))
            continue;
        ASSERT_EQ(audio::frame_numbers(q.bytes), audio::run(next_frame, q.size / audio::frame_bytes));
        next_frame += q.size / audio::frame_bytes;
    }

    size_t short_cycles = 0, unexplained_short = 0, wrong_blocks = 0;
    uint32_t most_pending = 0;
    for (size_t i = 0; i < records.size(); i++) {
        const CycleRecord &r = records[i];
        const uint64_t late_before = i >= 2 ? records[i - 2].host_late : 0;
        const bool host_on_time = r.host_late == late_before;
        // The cycle after a change of the graph, and its first two, run on a
        // demand not yet seen.
        const bool settled = i >= 2 && !r.first_of_segment && !records[i - 1].first_of_segment;
        if (r.played < r.requested) {
            short_cycles++;
            if (settled && host_on_time)
                unexplained_short++;
        }
        most_pending = std::max(most_pending, r.pending_after);
        // A turn ends once the demand is reached; without a turn the
        // pending audio only drains (after the graph's demand fell), unless
        // a send of the turn before was still committing when it was looked at.
        if (r.blocks > 0 && host_on_time)
            EXPECT_LT(r.pending_after, r.want_after + largest_block) << "cycle " << i << ": more than a turn needs";
        else if (i > 0 && r.blocks == 0 && !records[i - 1].send_in_flight)
            EXPECT_LE(r.pending_after, records[i - 1].pending_after) << "cycle " << i << ": grew without a turn";
        if (gc.min_blocks >= 0 && settled && host_on_time &&
            (int(r.blocks) < gc.min_blocks || int(r.blocks) > gc.max_blocks))
            wrong_blocks++;
    }
    const zulopw_stats s = client.stats();
    std::cerr << "[ turns ] " << p.name << " " << gc.name << ": " << records.size() << " cycles, " << short_cycles
              << " short, host late " << s.host_late << ", most pending " << most_pending << " frames\n";
    // A host thread preempted on a loaded machine can miss or double a turn
    // now and then without the realtime side counting it late; a fault of
    // the rule shows in most cycles.
    const size_t allowed = records.size() / 50;
    EXPECT_LE(unexplained_short, allowed) << "cycles came short with the host on time";
    EXPECT_LE(wrong_blocks, allowed) << "blocks per cycle outside " << gc.min_blocks << ".." << gc.max_blocks;
    EXPECT_EQ(s.frames_played, uint64_t(next_frame));
}

INSTANTIATE_TEST_SUITE_P(Graphs, TurnRule, testing::Combine(testing::ValuesIn(profiles), testing::ValuesIn(cases)),
                         [](const testing::TestParamInfo<std::tuple<Profile, Case>> &info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

} // namespace
