// SPDX-License-Identifier: MIT
// The lock-step profiles across quantum switches (64 -> 1024 -> 64, as a
// graph switched while a host plays) with a host that misses its turns: it
// keeps the lock past a cycle's wait (the cycle gives up on the lock and
// plays silence), comes to its get after the turn's wait ran out (host
// late), hands over with a send of 0 frames, or the graph runs cycles back
// to back as it does after an xrun. Whatever the timing, every frame the
// host sent plays once, in order: no cycle hands out frames another cycle
// played, none is skipped, and a chunk is either the host's audio or
// silence, never both.
#include "fake_stream.h"
#include "host_profiles.h"
#include "test_audio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

namespace {

constexpr uint32_t fpc = 64;
constexpr uint32_t rate = 44100;

// How the host misses its turn, every `every` blocks.
enum class Fault { none, holds_lock, late_get, zero_send };

struct Segment {
    uint32_t requested;
    int cycles;
};

struct Case {
    const char *name;
    Fault fault;
    int every;             // the block index modulo this that misses (0: none)
    microseconds delay;    // how long the host keeps the lock or comes late
    bool uses_query;       // blocks of zulopw_next_cycle_frames, else fpc
    int burst_every;       // every this many cycles the graph runs four back to back (0: never)
};

// 64 frames a cycle, then 1024, then 64 again: the switches of the graph test.
const std::vector<Segment> switches = {{64, 100}, {1024, 16}, {64, 100}, {1024, 8}, {64, 50}};

// The delays straddle a cycle's wait for the lock (a quarter of 64 frames,
// 0.36 ms) and the turn's wait at 1024 frames (5.8 ms).
const Case cases[] = {
    {"on_time_naive", Fault::none, 0, microseconds(0), false, 0},
    {"on_time_query", Fault::none, 0, microseconds(0), true, 0},
    {"holds_lock_1ms_query", Fault::holds_lock, 5, microseconds(1000), true, 0},
    {"holds_lock_7ms_query", Fault::holds_lock, 7, microseconds(7000), true, 0},
    {"holds_lock_7ms_naive", Fault::holds_lock, 7, microseconds(7000), false, 0},
    {"late_get_2ms_query", Fault::late_get, 3, microseconds(2000), true, 0},
    {"late_get_8ms_naive", Fault::late_get, 5, microseconds(8000), false, 0},
    {"zero_send_query", Fault::zero_send, 4, microseconds(0), true, 0},
    {"bursts_query", Fault::none, 0, microseconds(0), true, 9},
    {"bursts_holds_lock_query", Fault::holds_lock, 3, microseconds(3000), true, 7},
    {"bursts_late_get_naive", Fault::late_get, 4, microseconds(3000), false, 5},
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class LateTurns : public testing::TestWithParam<std::tuple<HostProfile, Case>> {
protected:
    LateTurns() { __atomic_store_n(&buffer_ready, 0, __ATOMIC_SEQ_CST); }
    const HostProfile &profile() const { return std::get<0>(GetParam()); }
    const Case &fault_case() const { return std::get<1>(GetParam()); }

    fake::Stream stream{2, 8192};
    fake::Client client{stream, process_notif_callback, std::get<0>(GetParam()).callback};
};

TEST_P(LateTurns, EveryFramePlaysOnceInOrder)
{
    const HostProfile &p = profile();
    const Case &fc = fault_case();
    std::atomic<bool> done{false};
    std::atomic<uint32_t> written{0};

    audio::stdout_of([&] {
        std::thread host([&] {
            for (int block = 0; !done; block++) {
                const bool misses = fc.every && block % fc.every == fc.every - 1;
                if (misses && fc.fault == Fault::late_get)
                    std::this_thread::sleep_for(fc.delay);
                void *at = p.get(client.get());
                if (!at)
                    break;
                uint32_t frames = fc.uses_query ? uint32_t(zulopw_next_cycle_frames(client.get())) : fpc;
                if (misses && fc.fault == Fault::zero_send)
                    frames = 0;
                audio::write_frames(at, written, frames);
                if (misses && fc.fault == Fault::holds_lock)
                    std::this_thread::sleep_for(fc.delay);
                written += frames; // before the send, which may end the turn
                if (p.send(client.get(), int32_t(frames)) != 0)
                    break;
            }
        });
        auto next = Clock::now();
        int cycle = 0;
        for (const Segment &seg : switches) {
            for (int i = 0; i < seg.cycles; i++, cycle++) {
                const bool burst = fc.burst_every && cycle % fc.burst_every < 4;
                next += std::chrono::nanoseconds(int64_t(seg.requested) * 1000000000 / rate);
                if (!burst)
                    std::this_thread::sleep_until(next);
                stream.set_requested(seg.requested);
                client.cycle();
            }
        }
        done = true;
        zulopw_poll_stop(client.get()); // releases the host's last get
        host.join();
    });

    int64_t next_frame = 0;
    size_t silent = 0, chunk = 0;
    for (const fake::Queued &q : stream.queued()) {
        chunk++;
        if (audio::all_zero(q.bytes)) {
            silent++;
            continue;
        }
        // A frame handed out twice, or one skipped, breaks the run here.
        ASSERT_EQ(audio::frame_numbers(q.bytes), audio::run(next_frame, q.size / audio::frame_bytes))
            << "chunk " << chunk << " of " << stream.queued().size();
        next_frame += q.size / audio::frame_bytes;
    }
    const zulopw_stats s = client.stats();
    std::cerr << "[ late turns ] " << p.name << " " << fc.name << ": " << stream.queued().size() << " chunks, "
              << silent << " silent, host late " << s.host_late << ", lock busy " << s.lock_busy << ", played "
              << next_frame << " of " << written << " frames\n";
    EXPECT_EQ(s.frames_played, uint64_t(next_frame));
    // What did not play is still pending, from the frame after the last one played.
    const uint32_t pending = uint32_t(__atomic_load_n(&client->write_pos, __ATOMIC_ACQUIRE)) / audio::frame_bytes;
    EXPECT_EQ(uint64_t(next_frame) + pending, written.load());
    if (pending) {
        const uint8_t *from = client->sbuf + client->pending_at;
        EXPECT_EQ(audio::frame_numbers({from, from + pending * audio::frame_bytes}), audio::run(next_frame, pending));
    }
    EXPECT_EQ(stream.bad_queues(), 0) << "a buffer was queued that was not out";
    EXPECT_EQ(stream.out(), 0) << "a buffer was kept";
}

INSTANTIATE_TEST_SUITE_P(Switches, LateTurns,
                         testing::Combine(testing::ValuesIn(lock_step_profiles), testing::ValuesIn(cases)),
                         [](const testing::TestParamInfo<std::tuple<HostProfile, Case>> &info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

} // namespace
