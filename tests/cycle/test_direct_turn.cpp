// SPDX-License-Identifier: MIT
// The direct path's turn on the fake stream: a cycle of process_spoofed_loop
// wakes the host's wait and, while the host is parked there, waits for its
// buffer (so the stream plays it in that cycle), never past a quarter
// period; the wait ends for a stop, the stream's fall and its timeout, and
// refuses bad input. A buffer sent after its cycle's wait plays in the next
// cycle, which hands the next turn at once; a host prompt for long enough
// gets its own cycle's turn again. (A real destroy's release: e2e_direct.)
#include "fake_stream.h"
#include "test_audio.h"

#include <gtest/gtest.h>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

class DirectTurn : public testing::Test {
protected:
    // One cycle as the stream runs it for a direct-path client: the process
    // callback, then a look at what was queued meanwhile.
    size_t cycle()
    {
        const size_t before = stream.queued().size();
        client.cycle();
        return stream.queued().size() - before;
    }

    // The host's side of one turn, on this thread: a wait that finds the
    // turn, a get and a send of 64 frames marked with `mark`.
    bool take_turn(int16_t mark)
    {
        if (zulopw_wait_sbuf_spoofed_loop(client.get(), 0) != 1)
            return false;
        return send_marked(mark);
    }
    bool send_marked(int16_t mark)
    {
        auto *p = static_cast<int16_t *>(zulopw_get_sbuf_spoofed_loop(client.get(), 64));
        if (!p)
            return false;
        p[0] = mark;
        return zulopw_send_sbuf_spoofed_loop(client.get(), 64) == 0;
    }
    int16_t last_queued_mark() const
    {
        const std::vector<uint8_t> &bytes = stream.queued().back().bytes;
        return bytes.size() >= 2 ? int16_t(bytes[0] | bytes[1] << 8) : 0;
    }
    // A cycle with a host parked in its wait that answers the turn with
    // `mark`: what the cycle queued, and whether the host had a turn.
    size_t cycle_with_parked_host(int16_t mark, bool *host_had_turn)
    {
        std::atomic<int32_t> turn{99};
        std::atomic<bool> host_done{false};
        std::thread host([&] {
            turn = zulopw_wait_sbuf_spoofed_loop(client.get(), 300);
            if (turn == 1)
                send_marked(mark);
            host_done = true;
        });
        // (A turn left over from before answers the wait at once: then no
        // host is parked, which the caller's checks show.)
        while (!__atomic_load_n(&client->direct_waiting, __ATOMIC_SEQ_CST) && !host_done)
            std::this_thread::yield();
        const size_t queued = cycle();
        host.join();
        *host_had_turn = turn == 1;
        return queued;
    }

    fake::Stream stream{4, 4096};
    // A slow graph: 64 frames of a 640 Hz client last 100 ms, so that the
    // cycle's wait (a quarter of the cycle or of the period, the shorter)
    // follows the period the tests set.
    fake::Client client{stream, process_spoofed_loop, nullptr, 2, 640};
};

// A host that waits, gets and sends has its buffer queued before each cycle's
// callback returns: every cycle plays the buffer filled for it.
TEST_F(DirectTurn, EachCycleGetsTheBufferFilledForIt)
{
    constexpr int cycles = 200;
    // A long period (its quarter 25 ms), so that a loaded or sanitized run
    // answers within the turn; the cycles still come one after another.
    client->period_ns = 100'000'000;
    std::atomic<bool> done{false};
    std::atomic<int> sent{0};
    std::thread host([&] {
        while (!done) {
            const int32_t r = zulopw_wait_sbuf_spoofed_loop(client.get(), 100);
            if (r != 1)
                continue;
            auto *p = static_cast<int16_t *>(zulopw_get_sbuf_spoofed_loop(client.get(), 64));
            if (!p)
                continue;
            p[0] = int16_t(sent.load() + 1);
            zulopw_send_sbuf_spoofed_loop(client.get(), 64);
            sent++;
        }
    });
    size_t on_time = 0;
    for (int i = 0; i < cycles; i++) {
        // A cycle comes while the host is parked in its wait, as on a graph.
        for (int spin = 0; spin < 2000 && !__atomic_load_n(&client->direct_waiting, __ATOMIC_SEQ_CST); spin++)
            std::this_thread::sleep_for(std::chrono::microseconds(10));
        on_time += cycle();
    }
    done = true;
    host.join();
    // A host thread of ordinary priority may miss the quarter period now and
    // then on a loaded machine: then the cycle is counted late.
    EXPECT_EQ(on_time, size_t(cycles)) << "host late " << client.stats().host_late;
    EXPECT_EQ(stream.bad_queues(), 0);
}

// Without a host parked in the wait the cycle hands its turn and returns at
// once; the turn is still there for the next wait.
TEST_F(DirectTurn, CycleWithoutAWaitingHostDoesNotWait)
{
    const auto t0 = Clock::now();
    EXPECT_EQ(cycle(), 0u);
    EXPECT_LT(ms_since(t0), 1.0);
    EXPECT_EQ(client.stats().host_late, 0u);
    EXPECT_EQ(zulopw_wait_sbuf_spoofed_loop(client.get(), 0), 1);
    EXPECT_EQ(zulopw_wait_sbuf_spoofed_loop(client.get(), 0), 0) << "one turn answers one wait";
}

// A parked host that never sends holds the cycle a quarter period, not
// longer (here of 20 ms, shorter than the cycle).
TEST_F(DirectTurn, CycleWaitsAQuarterPeriodAtMost)
{
    client->period_ns = 20'000'000;
    std::thread host([&] { zulopw_wait_sbuf_spoofed_loop(client.get(), 1000); });
    while (!__atomic_load_n(&client->direct_waiting, __ATOMIC_SEQ_CST))
        std::this_thread::yield();
    // The host wakes and returns without a send: the cycle waits its limit.
    const auto t0 = Clock::now();
    cycle();
    const double took = ms_since(t0);
    host.join();
    EXPECT_GE(took, 4.5);
    EXPECT_LT(took, 100.0);
    EXPECT_EQ(client.stats().host_late, 1u);
}

// A host that missed its cycle (not parked in the wait when it came): its
// buffer is held, not queued, so that the next cycle finds the stream's
// queue empty, plays it and hands the next turn at once, without waiting
// for the host, whose buffer then plays a cycle later, never in a silent
// cycle.
TEST_F(DirectTurn, MissedCycleBufferPlaysNextAndTheHostFillsAhead)
{
    client->period_ns = 100'000'000;
    EXPECT_EQ(cycle(), 0u); // silence: no host was parked
    ASSERT_TRUE(take_turn(1));
    EXPECT_EQ(stream.queued().size(), 0u) << "a late buffer waits for the next cycle";
    for (int16_t mark = 2; mark < 6; mark++) {
        SCOPED_TRACE(mark);
        const auto t0 = Clock::now();
        bool had_turn = false;
        ASSERT_EQ(cycle_with_parked_host(mark, &had_turn), 1u);
        EXPECT_LT(ms_since(t0), 20.0) << "the cycle had its buffer: no wait for the host";
        EXPECT_EQ(last_queued_mark(), mark - 1);
        EXPECT_TRUE(had_turn);
    }
    EXPECT_EQ(client.stats().host_late, 0u);
    EXPECT_EQ(stream.bad_queues(), 0);
}

// A host that fills ahead and sends promptly, cycle after cycle, is given
// its own cycle's turn again: one cycle plays the held buffer and hands no
// turn, the next waits for the host and plays what it sends in that cycle.
TEST_F(DirectTurn, PromptHostGetsItsOwnCycleBackWithoutAGap)
{
    client->period_ns = 100'000'000;
    cycle();
    ASSERT_TRUE(take_turn(1));
    int16_t mark = 2;
    for (; mark < 1000 && cycle() == 1 && take_turn(mark); mark++)
        ASSERT_EQ(last_queued_mark(), mark - 1);
    ASSERT_LT(mark, 1000) << "the host never got its own cycle back";
    EXPECT_EQ(last_queued_mark(), mark - 1) << "the last buffer filled ahead plays, without a turn";
    bool had_turn = false;
    ASSERT_EQ(cycle_with_parked_host(mark, &had_turn), 1u);
    EXPECT_TRUE(had_turn);
    EXPECT_EQ(last_queued_mark(), mark) << "the host's buffer plays in the cycle that asked for it";
    EXPECT_EQ(client.stats().host_late, 0u);
}

// Two sends with no cycle between (a host that does not wait for turns):
// the earlier goes to the stream, the later is held, and they play in the
// order sent.
TEST_F(DirectTurn, SendsWithoutACycleBetweenPlayInOrder)
{
    ASSERT_TRUE(send_marked(1));
    ASSERT_TRUE(send_marked(2));
    ASSERT_EQ(stream.queued().size(), 1u);
    EXPECT_EQ(last_queued_mark(), 1);
    EXPECT_EQ(cycle(), 1u);
    EXPECT_EQ(last_queued_mark(), 2);
    EXPECT_EQ(stream.bad_queues(), 0);
}

struct Release {
    const char *name;
    void (*release)(zulopw_client *);
    int32_t result;
};

const Release releases[] = {
    {"stop", [](zulopw_client *c) { zulopw_poll_stop(c); }, -1},
    {"stream_lost", [](zulopw_client *c) {
         __atomic_store_n(&c->stream_lost, 1, __ATOMIC_SEQ_CST);
         __atomic_store_n(&c->lost_reported, 1, __ATOMIC_SEQ_CST);
         syscall(SYS_futex, &c->direct_turns, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
     }, -2},
};

class Released : public DirectTurn, public testing::WithParamInterface<Release> {};

// A host parked in the wait comes back at once, with what ended it.
TEST_P(Released, WaitEndsAtOnce)
{
    std::atomic<int32_t> result{99};
    Clock::time_point released;
    std::thread host([&] { result = zulopw_wait_sbuf_spoofed_loop(client.get(), ZULOPW_WAIT_TIMEOUT_MS); });
    while (!__atomic_load_n(&client->direct_waiting, __ATOMIC_SEQ_CST))
        std::this_thread::yield();
    released = Clock::now();
    GetParam().release(client.get());
    host.join();
    EXPECT_LT(ms_since(released), 60.0);
    EXPECT_EQ(result.load(), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(By, Released, testing::ValuesIn(releases),
                         [](const testing::TestParamInfo<Release> &i) { return std::string(i.param.name); });

TEST_F(DirectTurn, TimeoutAndBadInput)
{
    const auto t0 = Clock::now();
    EXPECT_EQ(zulopw_wait_sbuf_spoofed_loop(client.get(), 20), 0);
    EXPECT_GE(ms_since(t0), 19.0);
    std::string printed = audio::printed_by([&] { EXPECT_EQ(zulopw_wait_sbuf_spoofed_loop(client.get(), -1), -1); });
    EXPECT_EQ(printed, "zulopw_wait_sbuf_spoofed_loop: timeout -1 ms is negative; no wait\n");
    printed = audio::printed_by([&] { EXPECT_EQ(zulopw_wait_sbuf_spoofed_loop(nullptr, 10), -1); });
    EXPECT_EQ(printed, "zulopw_wait_sbuf_spoofed_loop: no client\n");
}

} // namespace
