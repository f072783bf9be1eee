// SPDX-License-Identifier: MIT
// The lock-step profiles (notif_spice, signal_spice) with two real threads
// and no server: a test thread plays PipeWire's realtime side, calling the
// process callback on the fake stream, while the host gets, writes and
// sends. Every wait here is bounded; timing is only ever bounded loosely.
#include "duration_us.h"
#include "fake_stream.h"
#include "host_profiles.h"
#include "test_audio.h"
#include "test_clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <thread>

#include <pthread.h>

using namespace std::chrono_literals;
using testing::HasSubstr;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t fpc = 64;
// How long a released or answered thread may take to come back: far below
// the waits it was released from (seconds), far above any scheduling delay.
constexpr auto prompt = 1s;

using Profile = HostProfile;
const auto &profiles = lock_step_profiles;

// Times the profile's notify callback was entered: lets the host see whether
// its get returned before or after the realtime side answered.
using zulo::test::clock_ns;

std::atomic<int> notify_entered{0};

void (*profile_callback)(void *) = nullptr;

void counting_callback(void *client)
{
    notify_entered++;
    profile_callback(client);
}

class Lockstep : public testing::TestWithParam<Profile> {
protected:
    Lockstep()
    {
        __atomic_store_n(&buffer_ready, 0, __ATOMIC_SEQ_CST);
        notify_entered = 0;
        profile_callback = GetParam().callback;
        stream.set_requested(fpc);
    }

    void *get() { return GetParam().get(client.get()); }
    int32_t send(int32_t frames) { return GetParam().send(client.get(), frames); }

    // One host block of fpc frames, numbered from block * fpc.
    bool commit(uint32_t block)
    {
        void *at = get();
        if (!at)
            return false;
        audio::write_frames(at, block * fpc, fpc);
        return send(int32_t(fpc)) == 0;
    }

    // Waits at most limit for f; a thread still waiting then is released by
    // a stop, so the test fails instead of hanging.
    template <typename T> bool ends_within(std::future<T> &f, Clock::duration limit)
    {
        if (f.wait_for(limit) == std::future_status::ready)
            return true;
        zulopw_poll_stop(client.get());
        f.wait();
        return false;
    }

    std::chrono::nanoseconds period() const { return std::chrono::nanoseconds(client_period_ns); }

    // A graph and a client whose cycle and period both last `length`: the
    // realtime side then waits for the host up to a quarter of it (longer
    // than `prompt` from 5 s on, so a test sees whether a stop released it).
    void slow_graph(std::chrono::seconds length)
    {
        const uint32_t frames = uint32_t(length.count()) * client->format->info.rate;
        client->period_ns = int64_t(std::chrono::nanoseconds(length).count());
        stream.set_maxsize(frames * audio::frame_bytes);
        stream.set_requested(frames);
    }
    void own_graph()
    {
        client->period_ns = client_period_ns;
        stream.set_maxsize(4096);
        stream.set_requested(fpc);
    }

    fake::Stream stream{2, 4096};
    fake::Client client{stream, process_notif_callback, GetParam().callback};
    const int64_t client_period_ns = client->period_ns;
};

// The realtime thread runs a cycle every period until every block played;
// each cycle carries one whole block, in order, or silence when the host was
// late (counted and reported, not bounded: that is scheduling).
TEST_P(Lockstep, OneBlockPerCycleAllInOrder)
{
    constexpr uint32_t blocks = 300;
    std::atomic<bool> host_failed{false};
    const std::string printed = audio::stdout_of([&] {
        std::thread realtime([&] {
            auto next = Clock::now();
            const auto give_up = next + 10s;
            size_t data_cycles = 0;
            while (data_cycles < blocks && !host_failed && Clock::now() < give_up) {
                std::this_thread::sleep_until(next += period());
                client.cycle();
                if (!stream.queued().empty() && !audio::all_zero(stream.queued().back().bytes))
                    data_cycles++;
            }
        });
        for (uint32_t block = 0; block < blocks && !host_failed; block++)
            host_failed = !commit(block);
        realtime.join();
    });
    ASSERT_FALSE(host_failed);

    uint32_t next_frame = 0, silent = 0;
    for (const fake::Queued &q : stream.queued()) {
        ASSERT_EQ(q.size, fpc * audio::frame_bytes);
        if (audio::all_zero(q.bytes)) {
            silent++;
            continue;
        }
        ASSERT_EQ(audio::frame_numbers(q.bytes), audio::run(next_frame, fpc)) << "one block per cycle, in order";
        next_frame += fpc;
    }
    EXPECT_EQ(next_frame, blocks * fpc);
    const zulopw_stats s = client.stats();
    // Silence: nothing pending (a line each), or the host kept the lock.
    EXPECT_EQ(s.overruns + s.lock_busy, silent);
    size_t overrun_lines = 0;
    for (size_t at = 0; (at = printed.find("BUFFER OVERRUN\n", at)) != std::string::npos; at++)
        overrun_lines++;
    EXPECT_EQ(overrun_lines, s.overruns);
    EXPECT_EQ(s.frames_played, uint64_t(blocks) * fpc);
    std::cerr << "[ lockstep ] " << GetParam().name << ": " << s.cycles << " cycles, " << silent
              << " of silence (" << s.lock_busy << " with the lock taken), host late " << s.host_late
              << " times\n";
    RecordProperty("silent_cycles", int(silent));
    RecordProperty("host_late", int(s.host_late));
}

// A host thread at realtime priority leaves its CPU between turns: a
// realtime thread that never sleeps leaves that CPU's normal tasks nothing,
// and the kernel's guard for them then stops it for tens of milliseconds at
// once (a burst of late turns). It still meets every turn.
TEST_P(Lockstep, RealtimeHostSleepsBetweenTurns)
{
    const sched_param host_priority{50};
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &host_priority) != 0)
        GTEST_SKIP() << "no realtime priority for the host thread here";
    constexpr uint32_t blocks = 200;
    std::atomic<bool> host_failed{false};
    int64_t host_cpu_ns = 0, host_wall_ns = 0;
    audio::stdout_of([&] {
        std::thread realtime([&] {
            const sched_param cycle_priority{60}; // above the host's, as PipeWire's data thread
            pthread_setschedparam(pthread_self(), SCHED_FIFO, &cycle_priority);
            auto next = Clock::now();
            const auto give_up = next + 10s;
            while (client.stats().frames_played < blocks * fpc && !host_failed && Clock::now() < give_up) {
                std::this_thread::sleep_until(next += period());
                client.cycle();
            }
        });
        commit(0);
        const int64_t cpu_at = clock_ns(CLOCK_THREAD_CPUTIME_ID), wall_at = clock_ns(CLOCK_MONOTONIC);
        for (uint32_t block = 1; block < blocks && !host_failed; block++)
            host_failed = !commit(block);
        host_cpu_ns = clock_ns(CLOCK_THREAD_CPUTIME_ID) - cpu_at;
        host_wall_ns = clock_ns(CLOCK_MONOTONIC) - wall_at;
        realtime.join();
    });
    const sched_param normal{0};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
    ASSERT_FALSE(host_failed);
    EXPECT_EQ(client.stats().frames_played, uint64_t(blocks) * fpc);
    std::cerr << "[ lockstep ] " << GetParam().name << ": the realtime host ran " << host_cpu_ns / 1000 << " us in "
              << host_wall_ns / 1000 << " us, late " << client.stats().host_late << " times\n";
    EXPECT_LT(host_cpu_ns, host_wall_ns * 3 / 4) << "the host spun through whole periods";
}

// The first get after the flag was cleared passes at once; the second waits
// for the cycle that takes the first block and returns only once that
// cycle's notify callback has run.
TEST_P(Lockstep, SecondGetWaitsForTheNotifyCallback)
{
    zulopw_update_callback(client.get(), counting_callback, client.get());
    // A cycle of one second waits up to 250 ms for the host's send; each
    // block is a whole cycle's demand (the write room holds one second).
    slow_graph(1s);
    const uint32_t frames = client->format->info.rate;
    void *first = get();
    ASSERT_NE(first, nullptr);
    audio::write_frames(first, 0, frames);
    ASSERT_EQ(send(int32_t(frames)), 0);

    std::atomic<bool> returned{false};
    auto host = std::async(std::launch::async, [&] {
        void *at = get();
        const int answered = notify_entered;
        returned = true;
        if (at) {
            audio::write_frames(at, frames, frames);
            send(int32_t(frames));
        }
        return std::make_pair(at != nullptr, answered);
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(returned) << "the second get went through before any cycle";

    client.cycle();
    ASSERT_TRUE(ends_within(host, prompt));
    const auto [got, answered] = host.get();
    EXPECT_TRUE(got);
    EXPECT_EQ(answered, 1);
    EXPECT_EQ(client.stats().host_late, 0u);
    ASSERT_EQ(stream.queued().size(), 1u);
    EXPECT_EQ(audio::frame_numbers(stream.queued()[0].bytes), audio::run(0, frames));
    EXPECT_EQ(client->write_pos, int32_t(frames * audio::frame_bytes)) << "the second block waits for the next cycle";
}

// A send of 0 frames is still an answer: the realtime side stops waiting,
// and the next cycle, finding nothing, plays silence.
TEST_P(Lockstep, ZeroFrameSendEndsTheWaitThenSilence)
{
    slow_graph(5s);
    ASSERT_TRUE(commit(0));
    auto host = std::async(std::launch::async, [&] { return get() && send(0) == 0; });

    const auto start = Clock::now();
    client.cycle();
    EXPECT_LT(us(Clock::now() - start), us(prompt)) << "the cycle waited for its period, not for the send";
    ASSERT_TRUE(ends_within(host, prompt));
    EXPECT_TRUE(host.get());
    EXPECT_EQ(client.stats().host_late, 0u);

    own_graph();
    EXPECT_EQ(audio::stdout_of([&] { client.cycle(); }), "BUFFER OVERRUN\n");
    ASSERT_EQ(stream.queued().size(), 2u);
    EXPECT_EQ(audio::frame_numbers(stream.queued()[0].bytes), audio::run(0, fpc));
    EXPECT_EQ(stream.queued()[1].size, fpc * audio::frame_bytes);
    EXPECT_TRUE(audio::all_zero(stream.queued()[1].bytes));
}

// A refused send is no answer: the flag stays clear, so the realtime side
// keeps waiting for a real block, and the lock is free again.
TEST_P(Lockstep, NegativeSendSetsNoFlag)
{
    ASSERT_NE(get(), nullptr);
    int32_t result = 0;
    EXPECT_THAT(audio::stdout_of([&] { result = send(-1); }), HasSubstr("negative frame count -1"));
    EXPECT_EQ(result, -1);
    EXPECT_EQ(__atomic_load_n(&buffer_ready, __ATOMIC_SEQ_CST), 0);
    EXPECT_EQ(client->write_pos, 0);
    ASSERT_EQ(pthread_mutex_trylock(&client->lock), 0);
    pthread_mutex_unlock(&client->lock);
}

// With no host at all every cycle still queues its buffer, each after about
// one period of waiting; the bound is twenty periods a cycle.
TEST_P(Lockstep, LateHostDoesNotHoldUpTheCycle)
{
    constexpr int cycles = 10;
    const auto start = Clock::now();
    audio::stdout_of([&] {
        for (int i = 0; i < cycles; i++)
            client.cycle();
    });
    EXPECT_LT(us(Clock::now() - start), us(20 * cycles * period()));
    EXPECT_EQ(stream.queued().size(), size_t(cycles));
    EXPECT_EQ(client.stats().host_late, uint64_t(cycles));
    EXPECT_EQ(client.stats().cycles, uint64_t(cycles));
}

TEST_P(Lockstep, StopReleasesAHostWaitingInAGet)
{
    __atomic_store_n(&buffer_ready, 1, __ATOMIC_SEQ_CST); // a block no cycle answered
    std::future<void *> host;
    const std::string printed = audio::stdout_of([&] {
        host = std::async(std::launch::async, [&] { return get(); });
        std::this_thread::sleep_for(50ms);
        zulopw_poll_stop(client.get());
        ASSERT_TRUE(ends_within(host, prompt));
    });
    EXPECT_EQ(host.get(), nullptr);
    EXPECT_EQ(printed, "") << "a stop is no fault";
}

TEST_P(Lockstep, StopReleasesTheRealtimeSideWaitingForTheHost)
{
    slow_graph(5s);
    std::future<void> realtime;
    audio::stdout_of([&] {
        realtime = std::async(std::launch::async, [&] { client.cycle(); });
        std::this_thread::sleep_for(50ms);
        zulopw_poll_stop(client.get());
        ASSERT_TRUE(ends_within(realtime, prompt));
    });
    EXPECT_EQ(stream.queued().size(), 1u) << "the released cycle still queues its buffer";
    EXPECT_EQ(stream.out(), 0);
}

// Destroy frees the lock and buffers only once every waiter has left them.
TEST_P(Lockstep, DestroyReleasesAHostWaitingInAGetBeforeFreeing)
{
    __atomic_store_n(&buffer_ready, 1, __ATOMIC_SEQ_CST);
    std::future<void *> host;
    audio::stdout_of([&] {
        host = std::async(std::launch::async, [&] { return get(); });
        std::this_thread::sleep_for(50ms);
        zulopw_destroy_buffer(client.get());
        ASSERT_TRUE(ends_within(host, prompt));
    });
    EXPECT_EQ(host.get(), nullptr);
    EXPECT_EQ(client->sbuf, nullptr);
}

TEST_P(Lockstep, DestroyReleasesTheRealtimeSideWaitingForTheHost)
{
    slow_graph(5s);
    std::future<void> realtime;
    audio::stdout_of([&] {
        realtime = std::async(std::launch::async, [&] { client.cycle(); });
        std::this_thread::sleep_for(50ms);
        zulopw_destroy_buffer(client.get());
        ASSERT_TRUE(ends_within(realtime, prompt));
    });
    EXPECT_EQ(client->format, nullptr);
}

TEST_P(Lockstep, UnansweredGetGivesUpAfterItsTimeout)
{
    __atomic_store_n(&buffer_ready, 1, __ATOMIC_SEQ_CST);
    void *at = &at;
    const auto start = Clock::now();
    const std::string printed = audio::stdout_of([&] { at = get(); });
    const auto waited = Clock::now() - start;
    EXPECT_EQ(at, nullptr);
    EXPECT_THAT(printed, HasSubstr("no cycle answered for 2000 ms"));
    EXPECT_GE(us(waited), us(std::chrono::milliseconds(ZULOPW_WAIT_TIMEOUT_MS)));
    EXPECT_LT(us(waited), us(std::chrono::milliseconds(ZULOPW_WAIT_TIMEOUT_MS) + prompt));
}

// What the library's state listener does when the server goes away.
TEST_P(Lockstep, LostStreamEndsAWaitingGetWithALine)
{
    __atomic_store_n(&buffer_ready, 1, __ATOMIC_SEQ_CST);
    std::future<void *> host;
    const std::string printed = audio::stdout_of([&] {
        host = std::async(std::launch::async, [&] { return get(); });
        std::this_thread::sleep_for(50ms);
        __atomic_store_n(&client->stream_lost, 1, __ATOMIC_RELEASE);
        pthread_cond_broadcast(&buffer_signal);
        ASSERT_TRUE(ends_within(host, prompt));
    });
    EXPECT_EQ(host.get(), nullptr);
    EXPECT_THAT(printed, HasSubstr("not streaming any more"));
}

INSTANTIATE_TEST_SUITE_P(Profiles, Lockstep, testing::ValuesIn(profiles),
                         [](const testing::TestParamInfo<Profile> &info) { return std::string(info.param.name); });

} // namespace
