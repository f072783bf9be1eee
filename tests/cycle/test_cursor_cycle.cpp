// SPDX-License-Identifier: MIT
// The cursor profiles on the fake stream: twin_cursor's ring (reader and
// writer each wrapping at `capacity`, the send mirroring what ran past it)
// and audio_format's reader, which reads on past `capacity` to the end of
// the allocation and starts over at the beginning of the sample buffer there.
#include "fake_stream.h"
#include "test_audio.h"

#include <gmock/gmock.h>
#include <algorithm>
#include <gtest/gtest.h>

using testing::HasSubstr;

namespace {

constexpr uint32_t stride = 4;
constexpr uint32_t fpc = 64;
// Frame numbers of host blocks, far from those the ring is filled with.
constexpr uint32_t host_frames = 10000000;

class CursorCycle : public testing::Test {
protected:
    explicit CursorCycle(void (*process)(void *) = process_twin_cursor) : client(stream, process)
    {
        // Older audio everywhere in the ring: frame k of the ring holds k.
        audio::write_frames(client->sbuf, 0, client->capacity / stride);
        client->write_pos = 1000;
        client->read_pos = 5;
        zulopw_poll_start(client.get()); // no loop: only resets the cursors
    }

    uint32_t ring_frames() { return client->capacity / stride; }

    // Frame numbers a cycle of frames reads from the ring at byte position pos.
    std::vector<int64_t> ring_at(uint32_t pos, uint32_t frames)
    {
        std::vector<int64_t> numbers(frames);
        for (uint32_t i = 0; i < frames; i++)
            numbers[i] = (pos / stride + i) % ring_frames();
        return numbers;
    }

    // ring_at for the reader's first frames since the start: the period the
    // start put it on plays silence, not the older lap's audio (`read` frames
    // were read since the start before these).
    std::vector<int64_t> after_start(uint32_t pos, uint32_t frames, uint32_t read = 0)
    {
        std::vector<int64_t> numbers = ring_at(pos, frames);
        for (uint32_t i = 0; i < frames && read + i < fpc; i++)
            numbers[i] = -1;
        return numbers;
    }

    // One cycle of frames; the frame numbers it played.
    std::vector<int64_t> cycle(uint32_t frames)
    {
        stream.forget_queued();
        stream.set_requested(frames);
        EXPECT_EQ(audio::stdout_of([&] { client.cycle(); }), "");
        EXPECT_EQ(stream.queued().size(), 1u);
        if (stream.queued().empty())
            return {};
        EXPECT_EQ(stream.queued()[0].size, frames * stride);
        return audio::frame_numbers(stream.queued()[0].bytes);
    }

    // A host block through twin_cursor's get and send (frames numbered from first).
    void send(uint32_t first, uint32_t frames)
    {
        void *at = zulopw_get_sbuf_twin_cursor(client.get());
        ASSERT_EQ(at, client->sbuf + client->write_pos);
        audio::write_frames(at, first, frames);
        ASSERT_EQ(zulopw_send_sbuf_twin_cursor(client.get(), int32_t(frames)), 0);
    }

    // Moves the write cursor to pos (bytes) with room-sized sends, writing nothing.
    void advance_writer_to(uint32_t pos)
    {
        const uint32_t room_frames = ZULOPW_ROOM_BYTES(client.get()) / stride;
        for (uint32_t left = (pos - uint32_t(client->write_pos)) / stride; left > 0;) {
            const uint32_t frames = left < room_frames ? left : room_frames;
            ASSERT_EQ(zulopw_send_sbuf_twin_cursor(client.get(), int32_t(frames)), 0);
            left -= frames;
        }
        ASSERT_EQ(uint32_t(client->write_pos), pos);
    }

    fake::Stream stream{2, 4096};
    fake::Client client;
};

TEST_F(CursorCycle, StartPutsTheReaderOnePeriodBeforeTheWrapPoint)
{
    EXPECT_EQ(client->write_pos, 0);
    EXPECT_EQ(uint32_t(client->read_pos), client->capacity - fpc * stride);
}

struct RingCase {
    const char *name;
    std::vector<uint32_t> cycles;        // frames per cycle, in order
    std::vector<uint32_t> read_pos_after; // after each cycle; 0 stands for `capacity`
};

class RingRead : public CursorCycle, public testing::WithParamInterface<RingCase> {};

TEST_P(RingRead, CyclesReadOnOverTheWrapPoint)
{
    uint32_t read = 0;
    for (size_t i = 0; i < GetParam().cycles.size(); i++) {
        const uint32_t frames = GetParam().cycles[i];
        const uint32_t from = uint32_t(client->read_pos);
        EXPECT_EQ(cycle(frames), after_start(from, frames, read)) << "cycle " << i;
        read += frames;
        const uint32_t after = GetParam().read_pos_after[i];
        EXPECT_EQ(uint32_t(client->read_pos), after ? after : client->capacity) << "cycle " << i;
    }
}

const RingCase ring_cases[] = {
    // The last period of the ring, ending on the wrap point; then its start.
    {"PeriodCyclesEndAtTheWrapPointThenWrap", {64, 64}, {0, 256}},
    // 256 bytes before the wrap point and 768 after it, in one chunk.
    {"LongFirstCycleReadsAcrossTheWrapPoint", {256}, {768}},
};

INSTANTIATE_TEST_SUITE_P(Cases, RingRead, testing::ValuesIn(ring_cases),
                         [](const testing::TestParamInfo<RingCase> &info) { return info.param.name; });

TEST_F(CursorCycle, SendEndingAtCapacityMirrorsNothingTheNextMirrorsWhole)
{
    advance_writer_to(client->capacity);
    const std::vector<uint8_t> start(client->sbuf, client->sbuf + 100);
    EXPECT_EQ(zulopw_get_sbuf_twin_cursor(client.get()), client->sbuf + client->capacity);
    EXPECT_EQ(std::vector<uint8_t>(client->sbuf, client->sbuf + 100), start) << "nothing mirrored";

    send(host_frames, 25); // 100 bytes past the wrap point
    EXPECT_EQ(client->write_pos, 100);
    EXPECT_EQ(audio::frame_numbers(std::vector<uint8_t>(client->sbuf, client->sbuf + 100)),
              audio::run(host_frames, 25));
}

// A block that starts 156 bytes before the wrap point: the reader plays it
// in one piece across the two cycles that meet at the wrap point.
TEST_F(CursorCycle, BlockAcrossTheWrapPointPlaysInOnePiece)
{
    advance_writer_to(client->capacity - 156);
    send(host_frames, 64);
    EXPECT_EQ(client->write_pos, 100);

    std::vector<int64_t> played = cycle(64);
    const std::vector<int64_t> second = cycle(64);
    played.insert(played.end(), second.begin(), second.end());
    const std::vector<int64_t> block(played.begin() + 25, played.begin() + 89);
    EXPECT_EQ(block, audio::run(host_frames, 64));
}

// Nothing compares the cursors: a reader that overtakes a slow writer plays
// what the ring held before, without a line.
TEST_F(CursorCycle, SlowWriterIsOvertakenSilently)
{
    send(host_frames, 64);
    EXPECT_EQ(cycle(64), after_start(client->capacity - 256, 64));
    EXPECT_EQ(cycle(64), audio::run(host_frames, 64));
    EXPECT_EQ(cycle(64), ring_at(256, 64)) << "older bytes past the writer";
    EXPECT_EQ(client->write_pos, 256);
}

TEST_F(CursorCycle, SendsOutsideTheRoomAreRefusedOrClamped)
{
    const struct {
        int32_t frames;
        int32_t result;
        const char *line;
        int32_t write_pos;
    } cases[] = {
        {-1, -1, "negative frame count -1", 0},
        {44101, 0, "exceed the write room of 44100 frames; clamped", 44100 * stride},
        {44100, 0, "", 44100 * stride},
    };
    for (const auto &c : cases) {
        zulopw_poll_start(client.get());
        int32_t result = 1;
        const std::string out =
            audio::stdout_of([&] { result = zulopw_send_sbuf_twin_cursor(client.get(), c.frames); });
        if (*c.line)
            EXPECT_THAT(out, HasSubstr(c.line)) << c.frames;
        else
            EXPECT_EQ(out, "") << c.frames;
        EXPECT_EQ(result, c.result) << c.frames;
        EXPECT_EQ(client->write_pos, c.write_pos) << c.frames;
    }
    EXPECT_EQ(client.stats().clamped, 1u);
}

// A play longer than one lap leaves the host's audio all over the ring. A
// stop and start put the reader one period before the wrap point again, on
// audio the listener heard a lap ago: that period plays silence, and the
// host's first block after the start follows it.
TEST_F(CursorCycle, StartAfterMoreThanOneLapPlaysItsFirstPeriodSilent)
{
    const uint32_t block = 11025; // a quarter second
    for (uint32_t sent = 0; sent < ring_frames() + 4 * block; sent += block) {
        send(host_frames + sent, block);
        for (uint32_t played = 0; played < block; played += 441)
            cycle(441);
    }
    zulopw_poll_stop(client.get());
    zulopw_poll_start(client.get());
    send(0, fpc);
    EXPECT_EQ(cycle(fpc), std::vector<int64_t>(fpc, -1)) << "the period before the wrap point, an old lap's";
    EXPECT_EQ(cycle(fpc), audio::run(0, fpc));
}

// A swapped-in ring that ends below the write cursor leaves no known room:
// get and send refuse, and nothing is written past the new buffer.
TEST_F(CursorCycle, RingShrunkBelowTheWriteCursorRefusesGetAndSend)
{
    client->write_pos = int32_t(5 * 44100 * stride);
    const uint32_t size = 2048;
    std::vector<uint8_t> smaller(size + ZULOPW_ROOM_BYTES(client.get()), 0);
    void *own = zulopw_replace_buffer(client.get(), smaller.data(), size);
    const std::string outside = "write cursor 882000 lies outside the ring of 2048 bytes";
    void *at = client->sbuf;
    EXPECT_THAT(audio::stdout_of([&] { at = zulopw_get_sbuf_twin_cursor(client.get()); }), HasSubstr(outside));
    EXPECT_EQ(at, nullptr);
    int32_t result = 0;
    EXPECT_THAT(audio::stdout_of([&] { result = zulopw_send_sbuf_twin_cursor(client.get(), 1); }),
                HasSubstr(outside));
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(std::all_of(smaller.begin(), smaller.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(zulopw_replace_buffer(client.get(), own, SAMPLE_BUFFER_CAPACITY), smaller.data());
}

// A cycle that plays nothing must not move the reader, or audio is skipped.
TEST_F(CursorCycle, CycleWithoutAFilledBufferLeavesTheReader)
{
    const int32_t before = client->read_pos;
    stream.fail_dequeue(EPIPE);
    EXPECT_EQ(audio::stdout_of([&] { client.cycle(); }), "out of buffers: Broken pipe\n");
    stream.fail_dequeue(0);
    stream.set_null_data(true);
    client.cycle();
    stream.set_null_data(false);
    stream.set_maxsize(stride - 1);
    client.cycle();
    EXPECT_EQ(client->read_pos, before);
    EXPECT_EQ(client.stats().cycles, 0u);
    EXPECT_EQ(stream.out(), 0);
}

class AudioFormatCycle : public CursorCycle {
protected:
    AudioFormatCycle() : CursorCycle(process_audio_format)
    {
        // Frame k of the whole allocation holds k, the room past `capacity` too.
        audio::write_frames(client->sbuf, 0, client->alloc_size / stride);
    }

    uint32_t loop_frames() { return ZULOPW_LOOP_BYTES(client.get()) / stride; }

    // Frame numbers a cycle of frames reads from the loop at byte position pos.
    std::vector<int64_t> loop_at(uint32_t pos, uint32_t frames)
    {
        std::vector<int64_t> numbers(frames);
        for (uint32_t i = 0; i < frames; i++)
            numbers[i] = (pos / stride + i) % loop_frames();
        return numbers;
    }
};

// From one period before `capacity` the reader plays on through the second
// of room past it, fpc + rate frames, then the allocation from its start;
// run it round the whole allocation twice.
TEST_F(AudioFormatCycle, ReaderPlaysThroughTheRoomPastCapacityAndLoopsTheAllocation)
{
    ASSERT_EQ(ZULOPW_LOOP_BYTES(client.get()), client->alloc_size) << "a created client's allocation is whole frames";
    EXPECT_EQ(loop_frames() - uint32_t(client->read_pos) / stride, fpc + 44100) << "frames before the loop's end";
    const uint32_t cycles = 2 * client->alloc_size / 4096 + 1;
    for (uint32_t i = 0; i < cycles; i++) {
        const uint32_t from = uint32_t(client->read_pos);
        const std::vector<int64_t> played = cycle(1024);
        if (played != loop_at(from, 1024))
            FAIL() << "cycle " << i << " from " << from << " played other bytes than the allocation's";
        const uint32_t to = (from + 4096) % client->alloc_size;
        ASSERT_EQ(uint32_t(client->read_pos), to ? to : client->alloc_size) << "cycle " << i;
    }
    EXPECT_EQ(client.stats().frames_played, uint64_t(cycles) * 1024);
}

// The first cycles after the start: the ring's last period, the room past
// `capacity`, and at the allocation's end the frames from the start of sbuf
// directly behind its last ones, in one chunk.
TEST_F(AudioFormatCycle, CycleAcrossTheAllocationsEndContinuesFromTheStart)
{
    EXPECT_EQ(cycle(64), audio::run(client->capacity / stride - fpc, 64));
    EXPECT_EQ(uint32_t(client->read_pos), client->capacity) << "no wrap at capacity";
    EXPECT_EQ(cycle(64), audio::run(client->capacity / stride, 64));
    client->read_pos = int32_t(client->alloc_size - 100 * stride);
    std::vector<int64_t> expected = audio::run(loop_frames() - 100, 100);
    const std::vector<int64_t> start = audio::run(0, 156);
    expected.insert(expected.end(), start.begin(), start.end());
    EXPECT_EQ(cycle(256), expected);
    EXPECT_EQ(client->read_pos, int32_t(156 * stride));
}

// A swapped-in buffer whose room is not whole frames: the loop ends at its
// last whole frame, and a cursor left beyond the smaller allocation is
// brought into it.
TEST_F(AudioFormatCycle, SwappedBufferLoopsOverItsWholeFrames)
{
    const uint32_t size = 1002; // + one second of room: 177402 bytes, 2 past a whole frame
    std::vector<uint8_t> smaller(size + ZULOPW_ROOM_BYTES(client.get()));
    audio::write_frames(smaller.data(), 0, uint32_t(smaller.size()) / stride);
    void *own = zulopw_replace_buffer(client.get(), smaller.data(), size);
    ASSERT_EQ(ZULOPW_LOOP_BYTES(client.get()), 177400u);
    const uint32_t before = uint32_t(client->read_pos); // in the old, larger allocation
    EXPECT_EQ(cycle(64), loop_at(before % 177400u, 64));
    client->read_pos = int32_t(177400 - 8);
    const std::vector<int64_t> played = cycle(4);
    EXPECT_EQ(played, (std::vector<int64_t>{44348, 44349, 0, 1}));
    EXPECT_EQ(zulopw_replace_buffer(client.get(), own, SAMPLE_BUFFER_CAPACITY), smaller.data());
}

} // namespace
