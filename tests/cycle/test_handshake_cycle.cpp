// SPDX-License-Identifier: MIT
// process_notif_callback and the host side of notif_callback, one cycle at a
// time on the fake stream: the cycle rule, the warning thresholds, pending
// audio beyond the stream buffer, and calls a host gets wrong.
#include "fake_stream.h"
#include "test_audio.h"

#include <gmock/gmock.h>
#include <algorithm>
#include <gtest/gtest.h>

using testing::HasSubstr;

namespace {

constexpr int32_t stride = 4;
int notify_calls = 0;

void count_notify(void *) { notify_calls++; }

class HandshakeCycle : public testing::Test {
protected:
    HandshakeCycle() { notify_calls = 0; }

    // One host block of frames through notif_callback's get and send.
    void commit(uint32_t frames)
    {
        void *at = zulopw_get_sbuf_notif_callback(client.get());
        ASSERT_NE(at, nullptr);
        audio::write_frames(at, next_frame, frames);
        next_frame += frames;
        ASSERT_EQ(zulopw_send_sbuf_notif_callback(client.get(), int32_t(frames)), 0);
    }

    // One cycle, returning what it printed.
    std::string cycle()
    {
        return audio::stdout_of([&] { client.cycle(); });
    }

    bool lock_is_free()
    {
        if (pthread_mutex_trylock(&client->lock) != 0)
            return false;
        pthread_mutex_unlock(&client->lock);
        return true;
    }

    fake::Stream stream{2, 4096};
    fake::Client client{stream, process_notif_callback, count_notify};
    uint32_t next_frame = 0;
};

enum class Block { memory, no_memory, none };

struct CycleCase {
    const char *name;
    uint32_t maxsize;
    uint64_t requested;
    Block block;
    uint32_t pending;  // frames committed before the cycle
    uint32_t played;   // frames in the queued chunk; 0: the buffer went back empty
    bool silence;      // the chunk is silence rather than pending frames
    const char *printed;
};

class CycleRule : public HandshakeCycle, public testing::WithParamInterface<CycleCase> {};

TEST_P(CycleRule, SizesFillsAndQueuesTheCycle)
{
    const CycleCase &c = GetParam();
    commit(c.pending);
    stream.set_maxsize(c.maxsize);
    stream.set_requested(c.requested);
    stream.set_null_data(c.block == Block::no_memory);
    stream.fail_dequeue(c.block == Block::none ? EPIPE : 0);

    EXPECT_EQ(cycle(), c.printed);

    const uint32_t taken = c.silence ? 0 : c.played;
    EXPECT_EQ(client->write_pos, int32_t((c.pending - taken) * stride)) << "pending bytes after the cycle";
    EXPECT_EQ(notify_calls, c.played ? 1 : 0);
    EXPECT_EQ(stream.out(), 0) << "the dequeued buffer went back to the stream";
    ASSERT_EQ(stream.queued().size(), c.block == Block::none ? 0u : 1u);
    if (c.block != Block::none) {
        const fake::Queued &q = stream.queued()[0];
        EXPECT_EQ(q.offset, 0u);
        EXPECT_EQ(q.size, c.played * stride);
        if (c.played)
            EXPECT_EQ(q.stride, stride);
        EXPECT_TRUE(q.past_chunk_untouched);
        if (c.silence)
            EXPECT_TRUE(audio::all_zero(q.bytes));
        else
            EXPECT_EQ(audio::frame_numbers(q.bytes), audio::run(0, c.played));
    }

    const zulopw_stats s = client.stats();
    EXPECT_EQ(s.cycles, c.played ? 1u : 0u);
    EXPECT_EQ(s.frames_played, taken);
    EXPECT_EQ(s.silence_frames, c.silence ? c.played : 0u);
    EXPECT_EQ(s.overruns, c.silence ? 1u : 0u);
    EXPECT_EQ(s.underruns, std::string(c.printed) == "BUFFER UNDERRUN\n" ? 1u : 0u);
    EXPECT_EQ(s.out_of_buffers, c.block == Block::none ? 1u : 0u);

    // What stayed pending plays next, in order.
    if (const uint32_t left = c.pending - taken) {
        stream.forget_queued();
        stream.set_maxsize(left * stride);
        stream.set_requested(0);
        stream.set_null_data(false);
        stream.fail_dequeue(0);
        cycle();
        ASSERT_EQ(stream.queued().size(), 1u);
        EXPECT_EQ(audio::frame_numbers(stream.queued()[0].bytes), audio::run(taken, left));
        EXPECT_EQ(client->write_pos, 0);
    }
}

const CycleCase cycle_cases[] = {
    {"NothingPendingPlaysMaxsizeOfSilence", 4096, 0, Block::memory, 0, 1024, true, "BUFFER OVERRUN\n"},
    {"MaxsizeNotAMultipleOfStride", 4099, 0, Block::memory, 0, 1024, true, "BUFFER OVERRUN\n"},
    {"RequestedBelowMaxsizeSizesSilence", 4096, 100, Block::memory, 0, 100, true, "BUFFER OVERRUN\n"},
    {"RequestedAboveMaxsizeIsIgnored", 4096, 5000, Block::memory, 0, 1024, true, "BUFFER OVERRUN\n"},
    {"FewerPendingThanTheCycleAllPlay", 4096, 0, Block::memory, 64, 64, false, ""},
    {"RequestedTakesPartOfPending", 4096, 32, Block::memory, 64, 32, false, ""},
    {"MaxsizeTakesPartOfPending", 258, 0, Block::memory, 100, 64, false, ""},
    // A cycle of one period (64 frames) warns past the fixed figure; a longer
    // one past what it takes plus the same figure less one period.
    {"PendingAtTheWarningLimit", 8192, 64, Block::memory, PENDING_WARN_BYTES / stride, 64, false, ""},
    {"PendingPastTheWarningLimit", 8192, 64, Block::memory, PENDING_WARN_BYTES / stride + 1, 64, false,
     "BUFFER UNDERRUN\n"},
    {"LongCycleTakingEverythingPrintsNothing", 8192, 0, Block::memory, 1251, 1251, false, ""},
    {"LongCycleAtItsWarningLimit", 16384, 2048, Block::memory, 2048 + 1186, 2048, false, ""},
    {"LongCyclePastItsWarningLimit", 16384, 2048, Block::memory, 2048 + 1187, 2048, false, "BUFFER UNDERRUN\n"},
    {"UnderrunCopiesWhatFits", 4096, 0, Block::memory, 1024 + 1187, 1024, false, "BUFFER UNDERRUN\n"},
    {"BlockBelowOneFrameGoesBackEmpty", 3, 0, Block::memory, 64, 0, false, ""},
    {"BlockWithoutMemoryGoesBackEmpty", 4096, 0, Block::no_memory, 64, 0, false, ""},
    {"NoFreeBufferOnlyPrints", 4096, 0, Block::none, 64, 0, false, "out of buffers: Broken pipe\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, CycleRule, testing::ValuesIn(cycle_cases),
                         [](const testing::TestParamInfo<CycleCase> &info) { return info.param.name; });

TEST_F(HandshakeCycle, ThreeBlocksBeforeOneCycleAreTakenTogether)
{
    for (int block = 0; block < 3; block++)
        commit(64);
    EXPECT_EQ(cycle(), "");
    ASSERT_EQ(stream.queued().size(), 1u);
    EXPECT_EQ(stream.queued()[0].size, 768u);
    EXPECT_EQ(audio::frame_numbers(stream.queued()[0].bytes), audio::run(0, 192));
    EXPECT_EQ(client->write_pos, 0);
    EXPECT_EQ(notify_calls, 1);
}

// More pending than a stream buffer holds: each cycle takes what fits, the
// rest stays ahead of blocks committed meanwhile, and nothing is written
// past maxsize.
TEST_F(HandshakeCycle, PendingBeyondMaxsizePlaysOverLaterCyclesInOrder)
{
    stream.set_maxsize(258);
    commit(192);
    cycle();
    EXPECT_EQ(client->write_pos, 128 * stride);
    commit(64);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(cycle(), "");
    EXPECT_EQ(cycle(), "BUFFER OVERRUN\n");

    std::vector<uint8_t> played;
    for (const fake::Queued &q : stream.queued()) {
        EXPECT_TRUE(q.past_chunk_untouched) << "a cycle wrote past maxsize";
        if (&q != &stream.queued().back()) {
            EXPECT_EQ(q.size, 64u * stride);
            played.insert(played.end(), q.bytes.begin(), q.bytes.end());
        }
    }
    EXPECT_EQ(audio::frame_numbers(played), audio::run(0, 256));
    EXPECT_EQ(client->write_pos, 0);
    EXPECT_EQ(client.stats().frames_played, 256u);
}

// A cycle takes what fits from where the pending audio starts and leaves
// the rest where it is (no move of the backlog on the realtime thread); the
// next get appends behind it. Only a get that would run out of room moves
// the pending bytes to the front, on the host's thread.
TEST_F(HandshakeCycle, BacklogStaysInPlaceUntilTheRoomRunsOut)
{
    stream.set_maxsize(64 * stride);
    commit(192);
    const std::vector<uint8_t> backlog(client->sbuf + 64 * stride, client->sbuf + 192 * stride);
    cycle();
    EXPECT_EQ(std::vector<uint8_t>(client->sbuf + 64 * stride, client->sbuf + 192 * stride), backlog)
        << "the cycle moved the pending bytes";
    EXPECT_EQ(client->write_pos, 128 * stride) << "bytes pending";
    void *at = zulopw_get_sbuf_notif_callback(client.get());
    EXPECT_EQ(at, client->sbuf + 192 * stride);
    ASSERT_EQ(zulopw_send_sbuf_notif_callback(client.get(), 0), 0);

    // Pending bytes up to the wrap point leave one write room before the end
    // of the allocation, but not behind the offset: the get moves them to
    // the front and offers the room behind them.
    const uint32_t room = ZULOPW_ROOM_BYTES(client.get());
    audio::stdout_of([&] {
        while (uint32_t(client->write_pos) < client->capacity) {
            const uint32_t bytes = std::min(room, client->capacity - uint32_t(client->write_pos));
            ASSERT_NE(zulopw_get_sbuf_notif_callback(client.get()), nullptr);
            ASSERT_EQ(zulopw_send_sbuf_notif_callback(client.get(), int32_t(bytes / stride)), 0);
        }
        at = zulopw_get_sbuf_notif_callback(client.get());
    });
    EXPECT_EQ(at, client->sbuf + client->capacity);
    EXPECT_EQ(std::vector<uint8_t>(client->sbuf, client->sbuf + 128 * stride), backlog);
    ASSERT_EQ(zulopw_send_sbuf_notif_callback(client.get(), 0), 0);
}

TEST_F(HandshakeCycle, SendWarnsOnlyPastTheHandoffLimit)
{
    const auto send = [&](int32_t frames) {
        return audio::stdout_of([&] {
            ASSERT_NE(zulopw_get_sbuf_notif_callback(client.get()), nullptr);
            EXPECT_EQ(zulopw_send_sbuf_notif_callback(client.get(), frames), 0);
        });
    };
    EXPECT_EQ(send(HANDOFF_WARN_BYTES / stride - 1), "");
    EXPECT_EQ(send(1), "") << "exactly at the limit";
    EXPECT_EQ(send(1), "EXTREME BUFFER UNDERRUN DETECTED\n");
    EXPECT_EQ(client->write_pos, HANDOFF_WARN_BYTES + stride);
    EXPECT_TRUE(lock_is_free());
    EXPECT_EQ(client.stats().extreme_underruns, 1u);
}

// On a cycle of 1024 frames the send's line fires past the next cycle's
// demand, one block of fpc, and the fixed figure less two blocks: a turn
// that brings a long cycle's demand is no backlog.
TEST_F(HandshakeCycle, SendWarnsPastTheDemandOnALongCycle)
{
    stream.set_requested(1024);
    cycle(); // nothing pending: a cycle of silence that sets the demand
    ASSERT_EQ(zulopw_next_cycle_frames(client.get()), 1024);
    const int32_t limit_frames = (1024 * stride + 64 * stride + HANDOFF_WARN_BYTES - 2 * 64 * stride) / stride;
    const auto send = [&](int32_t frames) {
        return audio::stdout_of([&] {
            ASSERT_NE(zulopw_get_sbuf_notif_callback(client.get()), nullptr);
            EXPECT_EQ(zulopw_send_sbuf_notif_callback(client.get(), frames), 0);
        });
    };
    EXPECT_EQ(send(limit_frames), "") << "exactly at the limit";
    EXPECT_EQ(send(1), "EXTREME BUFFER UNDERRUN DETECTED\n");
    EXPECT_EQ(client.stats().extreme_underruns, 1u);
}

// What the next cycle will take, cycle by cycle as the graph changes: a
// quantum that falls or rises shows at once; the resampler's alternation
// of one frame keeps the larger figure.
TEST_F(HandshakeCycle, NextCycleFramesFollowsTheQuantumBothWays)
{
    const struct {
        uint32_t requested;
        int32_t next;
    } cycles[] = {{64, 64},     {1024, 1024}, {64, 64},   {59, 59},   {58, 59},     {59, 59},
                  {1024, 1024}, {940, 940}, {941, 941}, {940, 941}, {2048, 2048}, {59, 59}};
    for (const auto &c : cycles) {
        SCOPED_TRACE("requested " + std::to_string(c.requested));
        stream.set_maxsize(c.requested * stride);
        stream.set_requested(c.requested);
        cycle();
        EXPECT_EQ(zulopw_next_cycle_frames(client.get()), c.next);
    }
}

// A cycle that got too few frames (1024 asked, 960 pending) is followed in
// the same graph cycle by a call for the rest (64): the next cycle still
// takes 1024, so the host's next turn brings that much and no line speaks of
// the audio it already brought; the quantum's real fall shows at once.
TEST_F(HandshakeCycle, RestOfAShortCycleIsNoNewQuantum)
{
    stream.set_maxsize(8192);
    stream.set_requested(1024);
    commit(960);
    EXPECT_EQ(cycle(), "");
    commit(1024); // the host's turn for the next cycle, before the rest is asked for
    stream.set_requested(64);
    EXPECT_EQ(cycle(), "") << "the next cycle's audio is no backlog";
    EXPECT_EQ(zulopw_next_cycle_frames(client.get()), 1024);
    commit(64);
    stream.set_requested(1024);
    EXPECT_EQ(cycle(), "");
    EXPECT_EQ(stream.queued().back().size, 1024u * stride);
    stream.set_requested(64); // after a full cycle: the quantum fell
    cycle();
    EXPECT_EQ(zulopw_next_cycle_frames(client.get()), 64);
}

TEST_F(HandshakeCycle, NegativeSendMovesNothingAndReleasesTheLock)
{
    commit(64);
    ASSERT_NE(zulopw_get_sbuf_notif_callback(client.get()), nullptr);
    int32_t result = 0;
    EXPECT_THAT(audio::stdout_of([&] { result = zulopw_send_sbuf_notif_callback(client.get(), -1); }),
                HasSubstr("negative frame count -1"));
    EXPECT_EQ(result, -1);
    EXPECT_EQ(client->write_pos, 64 * stride);
    EXPECT_TRUE(lock_is_free());
    commit(64); // the refused send closed its get
    EXPECT_EQ(client->write_pos, 128 * stride);
}

TEST_F(HandshakeCycle, CallsOutOfOrderGiveALineNotADeadlock)
{
    int32_t result = 0;
    EXPECT_THAT(audio::stdout_of([&] { result = zulopw_send_sbuf_notif_callback(client.get(), 64); }),
                HasSubstr("no write position is open"));
    EXPECT_EQ(result, -1);
    EXPECT_EQ(client->write_pos, 0);

    void *first = zulopw_get_sbuf_notif_callback(client.get());
    ASSERT_NE(first, nullptr);
    void *second = &result;
    EXPECT_THAT(audio::stdout_of([&] { second = zulopw_get_sbuf_notif_callback(client.get()); }),
                HasSubstr("not released"));
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(zulopw_send_sbuf_notif_callback(client.get(), 64), 0) << "the first get's send still closes it";
    EXPECT_TRUE(lock_is_free());
}

// Ten one-second blocks fill the ring to its wrap point; a get there still
// offers its whole room (up to the end of the allocation), one frame more
// and it cannot.
TEST_F(HandshakeCycle, GetRefusedWhenPendingLeavesNoWriteRoom)
{
    const uint32_t room = ZULOPW_ROOM_BYTES(client.get());
    audio::stdout_of([&] {
        for (uint32_t sent = 0; sent < client->capacity; sent += room) {
            ASSERT_NE(zulopw_get_sbuf_notif_callback(client.get()), nullptr);
            ASSERT_EQ(zulopw_send_sbuf_notif_callback(client.get(), int32_t(room / stride)), 0);
        }
    });
    ASSERT_EQ(uint32_t(client->write_pos), client->capacity);

    auto *at = static_cast<uint8_t *>(zulopw_get_sbuf_notif_callback(client.get()));
    ASSERT_EQ(at, client->sbuf + client->capacity);
    memset(at, 1, room); // the whole room lies inside the allocation
    audio::stdout_of([&] { EXPECT_EQ(zulopw_send_sbuf_notif_callback(client.get(), 1), 0); });

    void *refused = at;
    EXPECT_THAT(audio::stdout_of([&] { refused = zulopw_get_sbuf_notif_callback(client.get()); }),
                HasSubstr("leave no room"));
    EXPECT_EQ(refused, nullptr);
    EXPECT_TRUE(lock_is_free());
    EXPECT_EQ(client.stats().clamped, 1u);
    EXPECT_THAT(audio::stdout_of([&] { client.cycle(); }), HasSubstr("BUFFER UNDERRUN"))
        << "cycles go on taking what is pending";
    EXPECT_EQ(uint32_t(client->write_pos), client->capacity + stride - 4096);
}

TEST_F(HandshakeCycle, SendBeyondTheWriteRoomIsClamped)
{
    const int32_t room_frames = int32_t(client->format->info.rate);
    ASSERT_NE(zulopw_get_sbuf_notif_callback(client.get()), nullptr);
    int32_t result = -1;
    EXPECT_THAT(audio::stdout_of([&] { result = zulopw_send_sbuf_notif_callback(client.get(), room_frames + 1); }),
                HasSubstr("exceed the write room of 44100 frames; clamped"));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(client->write_pos, room_frames * stride);
    EXPECT_EQ(client.stats().clamped, 1u);
    EXPECT_TRUE(lock_is_free());
}

} // namespace
