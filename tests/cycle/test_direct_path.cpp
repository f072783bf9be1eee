// SPDX-License-Identifier: MIT
// The direct path (the host writes straight into a stream buffer) on the
// fake stream, and the stable profile's two operations: a new process
// callback and a new sample buffer.
#include "fake_stream.h"
#include "test_audio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

using testing::HasSubstr;

namespace {

constexpr uint32_t stride = 4;
constexpr char heap_line[] = "BUFFER UNDERRUN WAS ABOUT TO RESULT IN HEAP CORRUPTION\n";

class DirectPath : public testing::Test {
protected:
    void *get(uint32_t frames, std::string *printed = nullptr)
    {
        void *at = nullptr;
        const std::string out = audio::stdout_of([&] { at = zulopw_get_sbuf_spoofed_loop(client.get(), frames); });
        if (printed)
            *printed = out;
        return at;
    }

    int32_t send(uint32_t frames, std::string *printed = nullptr)
    {
        int32_t result = 0;
        const std::string out =
            audio::stdout_of([&] { result = zulopw_send_sbuf_spoofed_loop(client.get(), frames); });
        if (printed)
            *printed = out;
        return result;
    }

    fake::Stream stream{2, 4096};
    fake::Client client{stream, cb_empty};
};

enum class Block { memory, no_memory, none };

struct RoomCase {
    const char *name;
    uint32_t maxsize;
    Block block;
    uint32_t frames;
    bool granted;
    const char *printed;
};

class Room : public DirectPath, public testing::WithParamInterface<RoomCase> {};

// A granted buffer stays out, held for its send; a refused one goes back to
// the stream at once, empty, and nothing is held.
TEST_P(Room, GrantsOneToRoomFrames)
{
    const RoomCase &c = GetParam();
    stream.set_maxsize(c.maxsize);
    stream.set_null_data(c.block == Block::no_memory);
    stream.fail_dequeue(c.block == Block::none ? EPIPE : 0);

    std::string printed;
    void *at = get(c.frames, &printed);
    EXPECT_EQ(printed, c.printed);
    if (c.granted) {
        EXPECT_EQ(at, stream.buffer(0)->buffer->datas[0].data);
        EXPECT_EQ(client->held_buffer, stream.buffer(0));
        EXPECT_EQ(stream.out(), 1);
        EXPECT_TRUE(stream.queued().empty());
        return;
    }
    EXPECT_EQ(at, nullptr);
    EXPECT_EQ(client->held_buffer, nullptr);
    EXPECT_EQ(stream.out(), 0);
    ASSERT_EQ(stream.queued().size(), c.block == Block::none ? 0u : 1u);
    if (c.block != Block::none)
        EXPECT_EQ(stream.queued()[0].size, 0u);
}

const RoomCase room_cases[] = {
    {"ZeroFramesAreAnEmptyTurn", 4096, Block::memory, 0, false,
     "zulopw_get_sbuf_spoofed_loop: 0 frames asked; the buffer goes back empty\n"},
    {"OneFrame", 4096, Block::memory, 1, true, ""},
    {"ExactlyTheRoom", 4095, Block::memory, 1023, true, ""},
    {"OneFramePastTheRoom", 4095, Block::memory, 1024, false, heap_line},
    {"BlockBelowOneFrame", 3, Block::memory, 1, false, heap_line},
    {"NoFreeBufferIsSilent", 4096, Block::none, 64, false, ""},
    {"BlockWithoutMemoryGoesBack", 4096, Block::no_memory, 64, false, ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, Room, testing::ValuesIn(room_cases),
                         [](const testing::TestParamInfo<RoomCase> &info) { return info.param.name; });

struct SendCase {
    const char *name;
    uint32_t maxsize;
    uint32_t got, sent;
    uint32_t size; // of the queued chunk
    const char *line;
};

class Send : public DirectPath, public testing::WithParamInterface<SendCase> {};

// The chunk tells the stream what was written, never more than maxsize; the
// send gives the buffer back, so a second one has nothing to queue.
TEST_P(Send, QueuesTheHeldBufferOnce)
{
    const SendCase &c = GetParam();
    stream.set_maxsize(c.maxsize);
    void *at = get(c.got);
    ASSERT_NE(at, nullptr);
    audio::write_frames(at, 0, c.got);

    std::string printed;
    EXPECT_EQ(send(c.sent, &printed), 0);
    if (*c.line)
        EXPECT_THAT(printed, HasSubstr(c.line));
    else
        EXPECT_EQ(printed, "");
    ASSERT_EQ(stream.queued().size(), 1u);
    const fake::Queued &q = stream.queued()[0];
    EXPECT_EQ(q.offset, 0u);
    EXPECT_EQ(q.stride, int32_t(stride));
    EXPECT_EQ(q.size, c.size);
    const uint32_t written = std::min(c.got, c.size / stride);
    EXPECT_EQ(audio::frame_numbers(std::vector<uint8_t>(q.bytes.begin(), q.bytes.begin() + written * stride)),
              audio::run(0, written));
    EXPECT_EQ(client->held_buffer, nullptr);

    EXPECT_EQ(send(c.sent, &printed), -1);
    EXPECT_THAT(printed, HasSubstr("no buffer held"));
    EXPECT_EQ(stream.queued().size(), 1u);
    EXPECT_EQ(stream.bad_queues(), 0);
}

const SendCase send_cases[] = {
    {"ZeroFramesQueueAnEmptyChunk", 4096, 64, 0, 0, ""},
    {"WrittenFramesSizeTheChunk", 4096, 256, 256, 1024, ""},
    {"BeyondTheRoomIsClamped", 4095, 16, 2000, 1023 * stride, "2000 frames exceed the buffer's 1023; clamped"},
};

INSTANTIATE_TEST_SUITE_P(Cases, Send, testing::ValuesIn(send_cases),
                         [](const testing::TestParamInfo<SendCase> &info) { return info.param.name; });

TEST_F(DirectPath, SendWithNothingHeldQueuesNothing)
{
    std::string printed;
    EXPECT_EQ(send(64, &printed), -1);
    EXPECT_THAT(printed, HasSubstr("no buffer held"));
    EXPECT_TRUE(stream.queued().empty());
}

// A host of the direct path sizes its buffers by zulopw_next_cycle_frames,
// which each buffer it takes updates where the stream set its demand
// (1024: a forced quantum), and leaves alone where it did not (fpc stays, a
// demand beyond the buffer is not noted). The quantum's fall to 59 shows at
// once; 58 after 59 is the resampler's rounding, so 59 stays.
TEST_F(DirectPath, EachBufferTakenTellsTheNextCycleFrames)
{
    const struct {
        uint64_t requested;
        int32_t next;
    } cases[] = {{0, 64}, {1024, 1024}, {59, 59}, {58, 59}, {1024, 1024}, {4096, 1024}};
    for (const auto &c : cases) {
        SCOPED_TRACE("requested " + std::to_string(c.requested));
        stream.set_requested(c.requested);
        ASSERT_NE(get(64), nullptr);
        EXPECT_EQ(send(64), 0);
        EXPECT_EQ(zulopw_next_cycle_frames(client.get()), c.next);
    }
}

// The recipe gets its buffer first and then reads how many frames to
// write: from the very first turn that is the buffer's own demand, not the
// client's period, and never more than the buffer holds. Where the figure of
// the cycles before was larger than a rebuilt stream's buffers, the one get
// that asks for it is refused and corrects the figure for the next turn.
TEST_F(DirectPath, AfterAGetTheNextCycleFramesFitTheBuffer)
{
    const struct {
        uint32_t maxsize;
        uint64_t requested;
        bool granted;
        int32_t next;
    } turns[] = {{4096, 1024, true, 1024}, {4092, 1022, false, 1022}, {4092, 1022, true, 1022}};
    for (const auto &t : turns) {
        SCOPED_TRACE("room " + std::to_string(t.maxsize / stride));
        stream.set_maxsize(t.maxsize);
        stream.set_requested(t.requested);
        std::string printed;
        EXPECT_EQ(get(uint32_t(zulopw_next_cycle_frames(client.get())), &printed) != nullptr, t.granted) << printed;
        EXPECT_EQ(zulopw_next_cycle_frames(client.get()), t.next);
        if (t.granted)
            EXPECT_EQ(send(uint32_t(t.next)), 0);
    }
    EXPECT_EQ(stream.out(), 0);
}

// A get whose send never came: its buffer goes back empty before the next
// is taken, so the pool never runs dry.
TEST_F(DirectPath, SecondGetGivesBackTheUnsentBuffer)
{
    ASSERT_NE(get(64), nullptr);
    std::string printed;
    void *second = get(64, &printed);
    EXPECT_THAT(printed, HasSubstr("never sent"));
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(stream.queued().size(), 1u);
    EXPECT_EQ(stream.queued()[0].slot, 0);
    EXPECT_EQ(stream.queued()[0].size, 0u);
    EXPECT_EQ(client->held_buffer, stream.buffer(1));
    EXPECT_EQ(send(64), 0);
    EXPECT_EQ(stream.out(), 0);
    EXPECT_EQ(stream.bad_queues(), 0);
}

void *process_seen[2];
int process_calls[2];
void process_a(void *context) { process_seen[0] = context, process_calls[0]++; }
void process_b(void *context) { process_seen[1] = context, process_calls[1]++; }

// The stream reads events.process in place, so the next cycle calls the new
// callback with the same context; the stable profile's get leads there too.
TEST_F(DirectPath, UpdateProcessTakesEffectFromTheNextCycle)
{
    zulopw_update_process(client.get(), process_a);
    client.cycle();
    zulopw_update_process(client.get(), process_b);
    client.cycle();
    EXPECT_EQ(process_calls[0], 1);
    EXPECT_EQ(process_calls[1], 1);
    EXPECT_EQ(process_seen[0], client.context());
    EXPECT_EQ(process_seen[1], client.context());

    const uint32_t profile = zuloexp_profile;
    zuloexp_profile = 0;
    EXPECT_EQ(zulopw_get_buffer(client.get(), process_a), nullptr);
    zuloexp_profile = profile;
    client.cycle();
    EXPECT_EQ(process_calls[0], 2);
}

// Swapping the sample buffer moves nothing else; the next start places the
// reader by the new capacity, and the ring is read from the new block.
TEST_F(DirectPath, ReplaceBufferSwapsBufferAndCapacityOnly)
{
    const uint32_t room = ZULOPW_ROOM_BYTES(client.get());
    client->write_pos = 12;
    client->read_pos = 40;
    auto *first = static_cast<uint8_t *>(calloc(1000 + room, 1));
    auto *second = static_cast<uint8_t *>(calloc(2048 + room, 1));
    ASSERT_TRUE(first && second);

    uint8_t *original = client->sbuf;
    EXPECT_EQ(zulopw_replace_buffer(client.get(), first, 1000), original);
    free(original);
    EXPECT_EQ(zulopw_replace_buffer(client.get(), second, 2048), first);
    free(first);
    EXPECT_EQ(client->sbuf, second);
    EXPECT_EQ(client->capacity, 2048u);
    EXPECT_EQ(client->write_pos, 12);
    EXPECT_EQ(client->read_pos, 40);

    zulopw_poll_start(client.get()); // no loop: only the cursors
    EXPECT_EQ(client->write_pos, 0);
    EXPECT_EQ(client->read_pos, int32_t(2048 - 64 * stride));

    audio::write_frames(second + 2048 - 256, 0, 64);
    zulopw_update_process(client.get(), process_twin_cursor);
    stream.set_requested(64);
    client.cycle();
    ASSERT_EQ(stream.queued().size(), 1u);
    EXPECT_EQ(audio::frame_numbers(stream.queued()[0].bytes), audio::run(0, 64));
    EXPECT_EQ(uint32_t(client->read_pos), 2048u);
}

// A size whose block (with the second of room after it) would not keep
// every position within a signed 32-bit offset is refused: nothing swapped,
// the caller keeps its block. The sum used to wrap to a small allocation.
TEST_F(DirectPath, ReplaceBufferRefusesSizesWhoseBlockWouldWrap)
{
    uint8_t byte = 0;
    const uint32_t room = ZULOPW_ROOM_BYTES(client.get());
    for (const uint32_t size : {uint32_t(INT32_MAX) - room + 1, UINT32_MAX - room + 1, UINT32_MAX}) {
        uint8_t *const before = client->sbuf;
        const uint32_t alloc = client->alloc_size;
        std::string out = audio::stdout_of([&] { EXPECT_EQ(zulopw_replace_buffer(client.get(), &byte, size), nullptr); });
        EXPECT_THAT(out, HasSubstr("nothing swapped")) << size;
        EXPECT_EQ(client->sbuf, before) << size;
        EXPECT_EQ(client->alloc_size, alloc) << size;
    }
}

} // namespace
