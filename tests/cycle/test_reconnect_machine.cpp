// SPDX-License-Identifier: MIT
// Reconnection's state machine on a fake server (fake_core.h): a client made
// by zulopw_create loses its connection or its stream, and the test turns the
// backoff's timer by hand. A loss drops and counts the pending audio, arms
// the timer at once and then from the first delay, doubling; the rebuilt
// stream's first cycle counts the reconnection; the new connection is the one
// listened to; a stream that falls while the connection lives is rebuilt on
// it, and one refused again and again backs off.
#include "fake_core.h"
#include "test_audio.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

namespace {

constexpr int32_t fpc = 64;
constexpr int64_t ms = 1000000;
// The attempts after a failed one: from the first delay, doubling to the longest.
constexpr int64_t backoff_ms[] = {50, 100, 200, 400, 800, 800};

size_t count_of(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size())
        n++;
    return n;
}

class ReconnectMachine : public testing::Test {
protected:
    void SetUp() override
    {
        zulo_config_init(nullptr);
        zuloexp_profile = 2; // notif_callback: gets and sends that never wait for a cycle
        printed_ = audio::stdout_of([&] { client_ = zulopw_create("reconnect-machine", nullptr, nullptr); });
        ASSERT_NE(client_, nullptr) << printed_;
        zulopw_start(client_);
    }
    void TearDown() override
    {
        if (client_)
            zulopw_destroy(client_);
        server.reset();
        zulo_config_init(nullptr);
    }

    zulopw_stats stats() const
    {
        zulopw_stats s;
        zulopw_get_stats(client_, &s);
        return s;
    }
    // A get and its send of `frames` frames; false when the get gave nothing.
    bool send(int32_t frames)
    {
        void *at = zulopw_get_buffer(client_);
        if (!at)
            return false;
        audio::write_frames(at, 0, uint32_t(frames));
        return zulopw_release_buffer(client_, frames) == 0;
    }
    void cycle()
    {
        ASSERT_NE(client_->stream, nullptr) << "a cycle needs a stream";
        client_->events.process(&client_->stream);
    }
    // The timer is armed to fire at once (not inside the event that armed it).
    bool armed_at_once() const { return server.timer_armed() && server.timer_ns() <= 1 * ms; }
    // The rebuilt stream streams and runs its first cycle.
    void stream_and_cycle()
    {
        ASSERT_FALSE(server.stream().destroyed) << "no rebuilt stream";
        server.stream().set_state(PW_STREAM_STATE_STREAMING);
        cycle();
    }
    // Fires every failed attempt of the backoff's table and checks its delay.
    void expect_backoff(const char *what)
    {
        for (int64_t delay : backoff_ms) {
            server.fire_timer();
            ASSERT_TRUE(server.timer_armed()) << what << ": the failed attempt is followed by another";
            EXPECT_EQ(server.timer_ns(), delay * ms) << what;
        }
    }

    // Standard output was captured while the checks ran: their failures are in it.
    void report_if_failed(const std::string &printed) const
    {
        if (HasFailure())
            std::cout << "captured while the test ran:\n" << printed;
    }

    fake::Server &server = fake::server();
    zulopw_client *client_ = nullptr;
    std::string printed_;
};

// Pending audio is dropped and counted at the teardown, the rebuild makes a
// new connection and stream, and the reconnection counts (and `connected`
// comes back) at the rebuilt stream's first cycle, not before.
TEST_F(ReconnectMachine, ConnectionLossDropsPendingAndCountsTheFirstCycle)
{
    ASSERT_TRUE(send(fpc));
    ASSERT_TRUE(send(2 * fpc));
    fake::Core &first = server.core();
    fake::StreamRecord &lost = server.stream();

    const std::string printed = audio::stdout_of([&] {
        server.lose(first);
        EXPECT_EQ(stats().connected, 0u);
        EXPECT_TRUE(armed_at_once());
        EXPECT_FALSE(send(fpc)) << "no position while the stream is lost";

        server.fire_timer();
        EXPECT_EQ(stats().dropped_frames, uint64_t(3 * fpc));
        EXPECT_EQ(client_->write_pos, 0);
        EXPECT_TRUE(lost.destroyed);
        EXPECT_TRUE(first.disconnected);
        EXPECT_FALSE(first.heard()) << "the lost connection keeps no listener";
        ASSERT_EQ(server.cores.size(), 2u);
        ASSERT_EQ(server.streams.size(), 2u);
        EXPECT_TRUE(server.stream().connected);
        EXPECT_EQ(server.contexts, 1) << "the old context went, a new one came";
        EXPECT_FALSE(server.timer_armed()) << "the attempt worked";

        server.stream().set_state(PW_STREAM_STATE_STREAMING);
        EXPECT_EQ(stats().reconnects, 0u);
        EXPECT_EQ(stats().connected, 0u) << "until the first cycle on the new stream";
        EXPECT_TRUE(send(fpc)) << "the host's calls work again";
        cycle();
        EXPECT_EQ(stats().reconnects, 1u);
        EXPECT_EQ(stats().connected, 1u);
        cycle();
        EXPECT_EQ(stats().reconnects, 1u);
    });
    report_if_failed(printed);
    EXPECT_EQ(server.stream().pool.queued().size(), 2u);
    EXPECT_EQ(stats().dropped_frames, uint64_t(3 * fpc)) << "what was sent after the return plays";
    EXPECT_EQ(count_of(printed, "; reconnecting\n"), 1u) << printed;
    EXPECT_EQ(count_of(printed, "zuloton: reconnected to the PipeWire server"), 1u) << printed;
    EXPECT_EQ(count_of(printed, "zuloton: "), 2u) << "one line at the loss and one at the return:\n" << printed;
}

// With no server, the attempts back off from the first delay; after a
// reconnection the next loss starts over from it.
TEST_F(ReconnectMachine, EveryLossBacksOffFromTheFirstDelay)
{
    server.up = false;
    server.lose(server.core());
    ASSERT_TRUE(armed_at_once());
    ASSERT_NO_FATAL_FAILURE(expect_backoff("the first loss"));

    server.up = true;
    server.fire_timer();
    EXPECT_FALSE(server.timer_armed());
    ASSERT_NO_FATAL_FAILURE(stream_and_cycle());
    EXPECT_EQ(stats().reconnects, 1u);

    server.up = false;
    server.lose(server.core());
    EXPECT_TRUE(armed_at_once()) << "a new loss is tried at once";
    ASSERT_NO_FATAL_FAILURE(expect_backoff("the loss after a reconnection"));
    server.up = true;
    server.fire_timer();
    stream_and_cycle();
    EXPECT_EQ(stats().reconnects, 2u);
}

// The rebuilt connection is the one listened to: its loss is heard and
// rebuilds everything again.
TEST_F(ReconnectMachine, TheRebuiltConnectionIsWatched)
{
    for (size_t loss = 1; loss <= 3; loss++) {
        fake::Core &current = server.core();
        ASSERT_TRUE(current.heard()) << "connection " << loss;
        server.lose(current);
        ASSERT_TRUE(armed_at_once()) << "loss " << loss << " was heard";
        server.fire_timer();
        EXPECT_EQ(server.cores.size(), loss + 1) << "loss " << loss << " made a new connection";
        EXPECT_FALSE(current.heard());
        stream_and_cycle();
        EXPECT_EQ(stats().reconnects, loss);
    }
}

// The node destroyed under a playing client (the connection lives): the
// stream alone is rebuilt on the same connection, pending audio dropped, with
// one line at the fall and one at the return.
TEST_F(ReconnectMachine, StreamFallRebuildsTheStreamOnTheSameConnection)
{
    ASSERT_TRUE(send(fpc));
    cycle();
    ASSERT_TRUE(send(2 * fpc));
    const std::string printed = audio::stdout_of([&] {
        server.stream().set_state(PW_STREAM_STATE_UNCONNECTED, "removed");
        EXPECT_EQ(stats().connected, 0u);
        EXPECT_TRUE(armed_at_once());
        server.fire_timer();
        EXPECT_EQ(stats().dropped_frames, uint64_t(2 * fpc));
        EXPECT_EQ(server.cores.size(), 1u) << "the connection is kept";
        EXPECT_TRUE(server.core().heard());
        ASSERT_EQ(server.streams.size(), 2u);
        EXPECT_TRUE(server.streams[0]->destroyed);
        EXPECT_TRUE(server.stream().connected);
        EXPECT_TRUE(server.stream().active);
        EXPECT_FALSE(server.timer_armed());
        stream_and_cycle();
        EXPECT_EQ(stats().reconnects, 1u);
        EXPECT_EQ(stats().connected, 1u);
    });
    report_if_failed(printed);
    EXPECT_EQ(count_of(printed, "zuloton: stream unconnected: removed; reconnecting\n"), 1u) << printed;
    EXPECT_EQ(count_of(printed, "zuloton: reconnected the stream"), 1u) << printed;
    EXPECT_EQ(count_of(printed, "zuloton: "), 2u) << printed;
}

// A stream that falls again just after its return keeps failing: each
// attempt waits longer; once it streamed a second, a fall is rebuilt at once.
TEST_F(ReconnectMachine, StreamFallingJustAfterItsReturnKeepsBackingOff)
{
    server.stream().set_state(PW_STREAM_STATE_UNCONNECTED, "removed");
    ASSERT_TRUE(armed_at_once());
    server.fire_timer();
    for (int64_t delay : backoff_ms) {
        ASSERT_NO_FATAL_FAILURE(stream_and_cycle());
        server.stream().set_state(PW_STREAM_STATE_UNCONNECTED, "removed");
        ASSERT_TRUE(server.timer_armed());
        EXPECT_EQ(server.timer_ns(), delay * ms);
        server.fire_timer();
    }
    ASSERT_NO_FATAL_FAILURE(stream_and_cycle());
    std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    server.stream().set_state(PW_STREAM_STATE_UNCONNECTED, "removed");
    EXPECT_TRUE(armed_at_once()) << "a stream that streamed a second is rebuilt at once";
    EXPECT_EQ(stats().reconnects, 7u);
}

// A stream refused again and again (no sink): each rebuilt stream that falls
// before it streams waits longer, up to the longest delay, and is rebuilt on
// a new connection; one line for all of it.
TEST_F(ReconnectMachine, StreamRefusedAgainAndAgainBacksOff)
{
    const std::string printed = audio::stdout_of([&] {
        server.stream().set_state(PW_STREAM_STATE_ERROR, "no node available");
        ASSERT_TRUE(armed_at_once());
        server.fire_timer();
        for (int64_t delay : backoff_ms) {
            const size_t cores = server.cores.size();
            server.stream().set_state(PW_STREAM_STATE_ERROR, "no node available");
            ASSERT_TRUE(server.timer_armed());
            EXPECT_EQ(server.timer_ns(), delay * ms);
            server.fire_timer();
            EXPECT_EQ(server.cores.size(), cores + 1) << "a stream refused twice gets a new connection";
            EXPECT_FALSE(server.timer_armed());
        }
        stream_and_cycle();
    });
    report_if_failed(printed);
    EXPECT_EQ(stats().reconnects, 1u);
    EXPECT_EQ(server.contexts, 1);
    EXPECT_EQ(count_of(printed, "zuloton: stream error: no node available; reconnecting\n"), 1u) << printed;
    EXPECT_EQ(count_of(printed, "zuloton: "), 2u) << printed;
}

// Our own stop, start, rebuild and destroy make the stream go or pause, which
// rebuilds nothing; a client stopped meanwhile gets its stream rebuilt paused;
// turned off, a fall is final.
TEST_F(ReconnectMachine, OnlyFallsFromOutsideRebuild)
{
    zulopw_stop(client_);
    zulopw_start(client_);
    EXPECT_FALSE(server.timer_armed());
    zulopw_stop(client_);
    server.stream().set_state(PW_STREAM_STATE_UNCONNECTED);
    server.fire_timer();
    ASSERT_EQ(server.streams.size(), 2u);
    EXPECT_FALSE(server.stream().active) << "rebuilt paused, as the stop left it";
    zulopw_start(client_);
    EXPECT_TRUE(server.stream().active);
    stream_and_cycle();

    EXPECT_EQ(zulopw_set_reconnect(client_, 0), 0);
    server.stream().set_state(PW_STREAM_STATE_ERROR, "refused");
    EXPECT_EQ(stats().connected, 0u);
    EXPECT_FALSE(server.timer_armed());
    EXPECT_FALSE(send(fpc));

    zulopw_destroy(client_);
    client_ = nullptr;
    EXPECT_EQ(server.streams.size(), 2u);
    EXPECT_TRUE(server.stream().destroyed);
    EXPECT_EQ(server.contexts, 0);
}

} // namespace
