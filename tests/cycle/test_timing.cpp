// SPDX-License-Identifier: MIT
// Timing, the cap, flush and pause on the fake stream: what a host reads
// before and after the first cycle, which frames a cap or a flush drops and
// which play next, and the answers to bad input.
#include "fake_stream.h"
#include "host_profiles.h"
#include "test_audio.h"
#include "test_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <thread>

namespace {

using zulo::test::monotonic_ns;

class Timing : public testing::TestWithParam<HostProfile> {
protected:
    void SetUp() override
    {
        zulopw_poll_start(client.get()); // no loop: resets the cursors
        // twin_cursor's reader starts one period behind the writer: that
        // period is played before the host's first frame.
        lead = zulopw_pending_frames(client.get());
    }
    bool ring() const { return GetParam().process == process_twin_cursor; }
    // Releases count frames numbered from next on; the numbers go on.
    void release(uint32_t count)
    {
        void *at = GetParam().get(client.get());
        ASSERT_NE(at, nullptr);
        audio::write_frames(at, next, count);
        ASSERT_EQ(GetParam().send(client.get(), int32_t(count)), 0);
        next += count;
    }
    // One cycle of `frames`; the numbers of the frames it played.
    std::vector<int64_t> cycle(uint32_t frames)
    {
        stream.set_requested(frames);
        stream.forget_queued();
        client.cycle();
        return audio::frame_numbers(stream.queued().back().bytes);
    }
    std::vector<int64_t> silence(size_t frames) const { return std::vector<int64_t>(frames, -1); }

    fake::Stream stream{2, 1 << 16};
    fake::Client client{stream, GetParam().process};
    uint32_t next = 0;
    int32_t lead = 0;
};

// A cycle reads the stream's time while it stores its figures, with the
// sequence counter odd: a read from there (the same thread, so the cycle
// cannot go on meanwhile) finds the pending count already moved and the
// figures not yet, and must say so (-EAGAIN), never return them as in step.
// Each cycle's last look at the time is that one.
TEST_P(Timing, ReadInsideACyclesStoreIsNeverInStep)
{
    struct Reader {
        zulopw_client *client;
        std::vector<int> results;
        static void read(void *data)
        {
            auto *self = static_cast<Reader *>(data);
            zulopw_timing t;
            self->results.push_back(zulopw_get_timing(self->client, &t));
        }
    } reader{client.get(), {}};
    for (int i = 0; i < 4; i++) {
        release(64);
        if (i > 0) // the first cycle begins the epoch: before it nothing is in step
            stream.on_get_time(Reader::read, &reader);
        reader.results.clear();
        cycle(64);
        stream.on_get_time(nullptr, nullptr);
        if (i > 0) {
            ASSERT_FALSE(reader.results.empty());
            EXPECT_EQ(reader.results.back(), -EAGAIN) << "cycle " << i << ": a torn read was taken as in step";
        }
    }
}

TEST_P(Timing, BeforeTheFirstCycleOnlyThePendingAudioCounts)
{
    release(300);
    zulopw_timing t;
    EXPECT_EQ(zulopw_get_timing(client.get(), &t), -EAGAIN);
    EXPECT_EQ(t.pending_frames, lead + 300);
    EXPECT_EQ(t.played_frames, 0);
    EXPECT_EQ(t.queued_frames, 0);
    EXPECT_EQ(t.delay_ns, int64_t(lead + 300) * 1000000000 / 44100);
    EXPECT_GT(t.now_ns, 0);
}

TEST_P(Timing, TheDelayCountsPendingTakenAndTheGraphsOwnFigures)
{
    release(300);
    // A 48000 Hz graph a second from the device (long enough for a slow
    // build to read it before it has passed); the resampler holds 10 frames
    // and an earlier buffer of 20 is still queued.
    pw_time time{};
    time.now = monotonic_ns();
    time.rate = {1, 48000};
    time.delay = 48000;
    time.buffered = 10;
    time.queued = 20;
    stream.set_time(time);
    cycle(64);
    zulopw_timing t;
    ASSERT_EQ(zulopw_get_timing(client.get(), &t), 0);
    EXPECT_EQ(t.played_frames, 64);
    EXPECT_EQ(t.pending_frames, lead + 236);
    // 64 taken + 20 queued + 10 buffered + 48000 graph frames (44100 of
    // the client's), less what the device played since the cycle's time.
    const int64_t heard = (t.now_ns - time.now) * 44100 / 1000000000;
    EXPECT_EQ(t.queued_frames, 64 + 20 + 10 + 44100 - heard);
    EXPECT_EQ(t.delay_ns, (int64_t(t.pending_frames) + t.queued_frames) * 1000000000 / 44100);

    // Long after its cycle nothing is on its way any more.
    time.now = monotonic_ns() - 2000000000;
    stream.set_time(time);
    cycle(64);
    ASSERT_EQ(zulopw_get_timing(client.get(), &t), 0);
    EXPECT_EQ(t.queued_frames, 0);
    EXPECT_EQ(t.played_frames, 128);

    // A start begins afresh: no cycle of it yet.
    zulopw_poll_start(client.get());
    EXPECT_EQ(zulopw_get_timing(client.get(), &t), -EAGAIN);
    EXPECT_EQ(t.played_frames, 0);
}

TEST_P(Timing, TheCapDropsTheOldestAndNeverGoesBelowACycle)
{
    ASSERT_EQ(zulopw_set_max_pending(client.get(), 200), 0);
    release(300 - uint32_t(lead)); // frames 0..299-lead; the ring's lead counts too
    EXPECT_EQ(zulopw_pending_frames(client.get()), 200);
    EXPECT_EQ(client.stats().capped_frames, 100u);
    // The newest 200 play, in order.
    EXPECT_EQ(cycle(200), audio::run(int64_t(next) - 200, 200));

    // A cap below the next cycle's demand (200 now) counts as that demand.
    ASSERT_EQ(zulopw_set_max_pending(client.get(), 10), 0);
    release(250);
    EXPECT_EQ(zulopw_pending_frames(client.get()), 200);
    EXPECT_EQ(cycle(200), audio::run(int64_t(next) - 200, 200));

    ASSERT_EQ(zulopw_set_max_pending(client.get(), 0), 0); // no cap
    release(1000);
    EXPECT_EQ(zulopw_pending_frames(client.get()), 1000);
    EXPECT_EQ(client.stats().capped_frames, 150u);
}

TEST_P(Timing, FlushDropsThePendingAudioAndTheNextReleasePlaysNext)
{
    release(300);
    EXPECT_EQ(zulopw_flush(client.get()), lead + 300);
    release(50);
    if (ring()) {
        // The reader stands one cycle of silence (fpc before any cycle)
        // before the write cursor.
        EXPECT_EQ(zulopw_pending_frames(client.get()), 64 + 50);
        std::vector<int64_t> expected = silence(64);
        for (int64_t n : audio::run(300, 50))
            expected.push_back(n);
        EXPECT_EQ(cycle(114), expected);
    } else {
        EXPECT_EQ(zulopw_pending_frames(client.get()), 50);
        EXPECT_EQ(cycle(50), audio::run(300, 50));
    }
    EXPECT_EQ(zulopw_flush(client.get()), 0) << "nothing is pending";
}

TEST_P(Timing, PauseKeepsThePendingAudioAndSaysWhatItDid)
{
    release(100);
    EXPECT_EQ(zulopw_pause(client.get(), 1), 0);
    EXPECT_EQ(zulopw_pause(client.get(), 1), 0) << "a second pause does nothing";
    EXPECT_EQ(zulopw_pending_frames(client.get()), lead + 100);
    EXPECT_EQ(zulopw_flush(client.get()), lead + 100) << "a flush while paused drops as ever";
    release(40);
    EXPECT_EQ(zulopw_pause(client.get(), 0), 0);
    EXPECT_EQ(zulopw_pause(client.get(), 0), 0);
    const std::vector<int64_t> played = cycle(ring() ? 104 : 40);
    EXPECT_EQ(std::vector<int64_t>(played.end() - 40, played.end()), audio::run(100, 40));
    zulopw_poll_stop(client.get());
    EXPECT_EQ(zulopw_pause(client.get(), 1), -EAGAIN) << "a stopped client is not paused";
}

INSTANTIATE_TEST_SUITE_P(Profiles, Timing, testing::ValuesIn(counting_profiles), profile_name);

TEST(TimingFlush, BetweenAGetAndItsSendTheSendsBlockPlaysNext)
{
    fake::Stream stream{2, 1 << 16};
    fake::Client client{stream, process_notif_callback};
    zulopw_poll_start(client.get());
    void *at = zulopw_get_sbuf_notif_callback(client.get());
    audio::write_frames(at, 0, 300);
    ASSERT_EQ(zulopw_send_sbuf_notif_callback(client.get(), 300), 0);
    at = zulopw_get_sbuf_notif_callback(client.get());
    audio::write_frames(at, 300, 50);
    // The caller holds the lock: the frames before its open position go.
    EXPECT_EQ(zulopw_flush(client.get()), 300);
    ASSERT_EQ(zulopw_send_sbuf_notif_callback(client.get(), 50), 0);
    stream.set_requested(50);
    client.cycle();
    EXPECT_EQ(audio::frame_numbers(stream.queued().back().bytes), audio::run(300, 50));
}

// Under the lock-step profiles a cap below the next cycle's demand still
// leaves that demand pending, so the send ends the turn.
TEST(TimingCap, ALockStepTurnEndsUnderACapBelowTheDemand)
{
    fake::Stream stream{2, 1 << 16};
    fake::Client client{stream, process_notif_callback, callback_notif_spice};
    zulopw_poll_start(client.get());
    ASSERT_EQ(zulopw_set_max_pending(client.get(), 10), 0);
    __atomic_store_n(&buffer_ready, 0, __ATOMIC_SEQ_CST); // the host's turn
    void *at = zulopw_get_sbuf_notif_spice(client.get());
    ASSERT_NE(at, nullptr);
    audio::write_frames(at, 0, 300);
    ASSERT_EQ(zulopw_send_sbuf_notif_spice(client.get(), 300), 0);
    EXPECT_EQ(zulopw_pending_frames(client.get()), 64) << "fpc, the demand before any cycle";
    EXPECT_EQ(__atomic_load_n(&buffer_ready, __ATOMIC_SEQ_CST), 1) << "the turn ended";
    EXPECT_EQ(client.stats().capped_frames, 236u);
    stream.set_requested(64);
    client.cycle();
    EXPECT_EQ(audio::frame_numbers(stream.queued().back().bytes), audio::run(236, 64));
}

// Cycles on their own thread beside a host that releases and reads the
// timing: the frames played and those pending always add up to what was
// released, so the figures and the pending count come from one cycle.
TEST(TimingConcurrent, PlayedAndPendingAlwaysBelongToOneCycle)
{
    fake::Stream stream{2, 1 << 16, false};
    fake::Client client{stream, process_notif_callback};
    zulopw_poll_start(client.get());
    stream.set_requested(64);
    std::atomic<bool> done{false};
    std::thread cycles([&] {
        while (!done.load()) {
            client.cycle();
            stream.graph_take();
        }
    });
    int64_t released = 0, mismatches = 0, reads = 0;
    for (int round = 0; round < 200000 && !HasFailure(); round++) {
        if (zulopw_pending_frames(client.get()) < 256) {
            void *at = zulopw_get_sbuf_notif_callback(client.get());
            ASSERT_NE(at, nullptr);
            audio::write_frames(at, uint32_t(released), 64);
            ASSERT_EQ(zulopw_send_sbuf_notif_callback(client.get(), 64), 0);
            released += 64;
        }
        zulopw_timing t;
        if (zulopw_get_timing(client.get(), &t) == 0) {
            reads++;
            mismatches += t.played_frames + t.pending_frames != released;
        }
    }
    done.store(true);
    cycles.join();
    EXPECT_GT(reads, 1000);
    EXPECT_EQ(mismatches, 0) << "of " << reads << " reads";
}

TEST(TimingBadInput, ClearResultsAndNothingLost)
{
    zulopw_timing t;
    EXPECT_EQ(audio::stdout_of([&] { EXPECT_EQ(zulopw_get_timing(nullptr, &t), -EINVAL); }),
              "zulopw_get_timing: no client\n");
    EXPECT_EQ(audio::stdout_of([&] { EXPECT_EQ(zulopw_pause(nullptr, 1), -EINVAL); }), "zulopw_pause: no client\n");
    EXPECT_EQ(audio::stdout_of([&] { EXPECT_EQ(zulopw_flush(nullptr), -EINVAL); }), "zulopw_flush: no client\n");
    EXPECT_EQ(audio::stdout_of([&] { EXPECT_EQ(zulopw_set_max_pending(nullptr, 5), -EINVAL); }),
              "zulopw_set_max_pending: no client\n");

    fake::Stream stream{2, 1 << 16};
    fake::Client client{stream, process_notif_callback};
    EXPECT_EQ(audio::stdout_of([&] { EXPECT_EQ(zulopw_get_timing(client.get(), nullptr), -EINVAL); }),
              "zulopw_get_timing: no record to fill\n");
    EXPECT_EQ(zulopw_pause(client.get(), 1), -EAGAIN) << "never started";
    zulopw_poll_start(client.get());
    ASSERT_EQ(zulopw_set_max_pending(client.get(), 500), 0);
    EXPECT_EQ(audio::stdout_of([&] { EXPECT_EQ(zulopw_set_max_pending(client.get(), -1), -EINVAL); }),
              "zulopw_set_max_pending: negative cap -1; the cap stays\n");
    void *at = zulopw_get_sbuf_notif_callback(client.get());
    audio::write_frames(at, 0, 900);
    ASSERT_EQ(zulopw_send_sbuf_notif_callback(client.get(), 900), 0);
    EXPECT_EQ(zulopw_pending_frames(client.get()), 500) << "the cap of 500 stayed";

    // Clients without a count of their own.
    fake::Client looped(stream, process_audio_format);
    EXPECT_EQ(zulopw_flush(looped.get()), -ENOTSUP);
    EXPECT_EQ(zulopw_set_max_pending(looped.get(), 100), -ENOTSUP);
    zulopw_poll_start(looped.get());
    EXPECT_EQ(zulopw_get_timing(looped.get(), &t), -EAGAIN);
    EXPECT_EQ(t.pending_frames, -1);

    zulopw_destroy_buffer(client.get());
    EXPECT_EQ(zulopw_get_timing(client.get(), &t), -EINVAL);
    EXPECT_EQ(t.now_ns, 0);
    EXPECT_EQ(zulopw_pause(client.get(), 1), -EINVAL);
    EXPECT_EQ(zulopw_flush(client.get()), -EINVAL);
    EXPECT_EQ(zulopw_set_max_pending(client.get(), 1), -EINVAL);
}

} // namespace
