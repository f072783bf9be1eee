// SPDX-License-Identifier: MIT
// The client's lock and the fields read without it, between host threads and
// the realtime side on the fake stream: a stop between a get and its send
// lets go of the lock; a host's wait for the lock and a cycle's wait for it
// keep their bounds on both sides (a brief hold is waited for, a long one is
// given up on in time); the pending count read beside running cycles (the
// race detector sees every plain store of what it reads).
#include "duration_us.h"
#include "bounded_call.h"
#include "config_fpc.h"
#include "fake_stream.h"
#include "host_profiles.h"
#include "lock_holder.h"
#include "test_audio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class HandshakeThreads : public testing::TestWithParam<HostProfile> {
protected:
    HandshakeThreads() { stream.set_requested(fpc); }

    void *get()
    {
        __atomic_store_n(&buffer_ready, 0, __ATOMIC_SEQ_CST); // as if a cycle had answered
        return GetParam().get(client.get());
    }
    // One block of fpc frames pending, numbered from first.
    void send_block(uint32_t first)
    {
        void *at = get();
        ASSERT_NE(at, nullptr);
        audio::write_frames(at, first, fpc);
        ASSERT_EQ(GetParam().send(client.get(), int32_t(fpc)), 0);
    }
    // 1024 frames at 44100 Hz: a period of 23 ms, so the realtime side's
    // quarter period (5.8 ms) is far above a brief hold and scheduling noise.
    static constexpr uint32_t fpc = 1024;
    ConfigFpc config{int32_t(fpc)};
    fake::Stream stream{2, fpc * 4};
    fake::Client client{stream, GetParam().process, GetParam().callback};
};

// A stop on the thread between its get and its send: the lock that get took
// is let go, so that another thread can take it at once, and the cycles play
// the audio pending before.
TEST_P(HandshakeThreads, StopBetweenOwnGetAndSendLetsGoOfTheLock)
{
    send_block(0);
    std::string printed = audio::stdout_of([&] {
        bounded::returns_within(2s, "a get and a stop on one thread", [&] {
            ASSERT_NE(get(), nullptr);
            zulopw_stop(client.get());
        });
    });
    EXPECT_NE(printed.find("a write position was still open"), std::string::npos) << printed;
    const int taken = pthread_mutex_trylock(&client->lock);
    EXPECT_EQ(taken, 0) << "the stop left the client's lock taken (" << taken << ")";
    if (taken == 0)
        pthread_mutex_unlock(&client->lock);
    EXPECT_EQ(client->get_open, 0);
    zulopw_start(client.get());
    client.cycle();
    EXPECT_EQ(client.stats().lock_busy, 0u);
}

// Another thread holds the lock for 1 ms of a 5.8 ms wait: the cycle waits
// for it and plays the pending block, with no cycle of silence; a hold past
// the wait is given up on within it. A wait on a clock other than the one
// its deadline counts on fails the first (at once) or the second (too long).
TEST_P(HandshakeThreads, CycleWaitsForABriefHoldAndNoLonger)
{
    send_block(0);
    {
        LockHolder holder(&client->lock, 1ms);
        client.cycle();
    }
    ASSERT_EQ(stream.queued().size(), 1u);
    EXPECT_EQ(client.stats().lock_busy, 0u) << "a cycle gave up on a lock held 1 ms of its 5.8 ms";
    EXPECT_EQ(audio::frame_numbers(stream.queued()[0].bytes), audio::run(0, fpc));

    send_block(fpc);
    LockHolder holder(&client->lock, 1000ms);
    const auto begin = Clock::now();
    client.cycle();
    const auto waited = Clock::now() - begin;
    EXPECT_LT(us(waited), us(100ms)) << "a cycle waited for the host past its quarter period";
    EXPECT_EQ(client.stats().lock_busy, 1u);
}

// A host's get waits for a lock another thread keeps for ZULOPW_WAIT_TIMEOUT_MS
// and no longer: null, with its line. The three gets share the wait; one
// profile shows it.
class HostLockWait : public HandshakeThreads {};

TEST_P(HostLockWait, GivesUpInTime)
{
    LockHolder holder(&client->lock, std::chrono::milliseconds(ZULOPW_WAIT_TIMEOUT_MS) + 5s);
    const auto begin = Clock::now();
    void *at = client.get(); // not null
    std::string printed = audio::stdout_of([&] {
        at = bounded::returns_within(std::chrono::milliseconds(ZULOPW_WAIT_TIMEOUT_MS) + 1s,
                                     "a get beside a lock kept by another thread", [&] { return get(); });
    });
    const auto waited = Clock::now() - begin;
    EXPECT_EQ(at, nullptr);
    EXPECT_GE(us(waited), us(std::chrono::milliseconds(ZULOPW_WAIT_TIMEOUT_MS) - 100ms));
    EXPECT_NE(printed.find("lock stayed taken"), std::string::npos) << printed;
}

// A host sending, cycles running, and a third thread reading the pending
// count without the lock. Every store of the count is atomic (the race
// detector reports a plain one), and the count never exceeds what was sent.
TEST_P(HandshakeThreads, PendingCountReadBesideCycles)
{
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sent_frames{0};
    auto cycles = std::async(std::launch::async, [&] {
        while (!stop) {
            client.cycle();
            stream.forget_queued();
        }
    });
    auto reader = std::async(std::launch::async, [&] {
        int32_t most = 0;
        while (!stop)
            most = std::max(most, zulopw_pending_frames(client.get()));
        return most;
    });
    audio::stdout_of([&] {
        for (uint32_t block = 0; block < 300; block++) {
            void *at = get();
            if (!at)
                continue; // the room is full for now
            audio::write_frames(at, block * fpc, fpc);
            if (GetParam().send(client.get(), int32_t(fpc)) == 0)
                sent_frames += fpc;
        }
        stop = true;
        cycles.get();
    });
    const int32_t most = reader.get();
    EXPECT_GT(sent_frames.load(), 0u);
    EXPECT_GE(most, 0);
    EXPECT_LE(uint64_t(most), sent_frames.load());
}

// twin_cursor's pending count read beside buffer swaps: the ring's memory
// and size are stored atomically (the race detector reports a plain store),
// and the count never exceeds the larger ring.
TEST(CursorThreads, PendingCountReadBesideSwaps)
{
    ConfigFpc config{64};
    constexpr uint32_t rings[] = {1u << 15, 1u << 16};
    fake::Stream stream(2, rings[1]);
    fake::Client client(stream, process_twin_cursor);
    const uint32_t room = ZULOPW_ROOM_BYTES(client.get());
    std::atomic<bool> stop{false};
    auto reader = std::async(std::launch::async, [&] {
        int32_t most = 0;
        while (!stop)
            most = std::max(most, zulopw_pending_frames(client.get()));
        return most;
    });
    for (int swap = 0; swap < 2000; swap++) {
        const uint32_t ring = rings[swap % 2];
        void *fresh = calloc(ring + room, 1);
        ASSERT_NE(fresh, nullptr);
        free(zulopw_replace_buffer(client.get(), fresh, ring));
    }
    stop = true;
    EXPECT_LE(reader.get(), int32_t(rings[1] / 4));
}

INSTANTIATE_TEST_SUITE_P(Profiles, HandshakeThreads, testing::ValuesIn(handshake_profiles), profile_name);
INSTANTIATE_TEST_SUITE_P(Profiles, HostLockWait, testing::Values(notif_callback_profile), profile_name);

} // namespace
