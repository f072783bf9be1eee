// SPDX-License-Identifier: MIT
// Values from the stream side no host controls, swept on the fake stream:
// every process callback against buffers of odd sizes, no memory, absurd
// `requested` counts and cursors at the wrap point, and the direct path
// against frame counts from 0 to UINT32_MAX. The checks are the invariants
// that keep the host's process alive: every dequeued buffer goes back once,
// no chunk claims more than maxsize or part of a frame, nothing past the
// chunk is written, and the cursors stay inside the allocation. CI runs
// this under AddressSanitizer, which sees any read outside the sample buffer.
#include "fake_stream.h"
#include "test_audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

namespace {

struct Shape {
    uint32_t maxsize;
    uint64_t requested;
    bool null_data;
};

// Buffers PipeWire could hand over: empty, smaller than a frame, not a
// whole number of frames, larger than the ring, asking for more than they hold.
const Shape shapes[] = {
    {0, 0, false},      {1, 0, false},        {3, 0, false},          {4097, 0, false},
    {4096, 1, false},   {4096, UINT64_MAX, false}, {1u << 21, 0, false}, {4096, 0, true},
    {0, UINT64_MAX, true},
};

struct Process {
    const char *name;
    void (*process)(void *);
};

const Process processes[] = {
    {"notif_callback", process_notif_callback},
    {"twin_cursor", process_twin_cursor},
    {"audio_format", process_audio_format},
    {"sine", process_sine},
};

// Cursor positions, as bytes from the start of the sample buffer.
enum class Cursors { started, empty, full_room, reader_at_wrap, reader_past_wrap };

void place(zulopw_client *c, Cursors cursors)
{
    const uint32_t room = ZULOPW_ROOM_BYTES(c);
    switch (cursors) {
    case Cursors::started:
        zulopw_poll_start(c); // no loop: only resets the cursors
        break;
    case Cursors::empty:
        c->write_pos = 0;
        c->read_pos = 0;
        break;
    case Cursors::full_room: { // the most a get still accepts, in whole frames as sends leave it
        const uint32_t stride = uint32_t(c->format->stride);
        const uint32_t most = c->alloc_size - room;
        c->write_pos = int32_t(stride ? most / stride * stride : most);
        break;
    }
    case Cursors::reader_at_wrap:
        c->read_pos = int32_t(c->capacity);
        break;
    case Cursors::reader_past_wrap: // what a host's smaller replacement buffer leaves behind
        c->read_pos = int32_t(c->capacity + 4);
        break;
    }
}

void expect_sound_queues(const fake::Stream &stream, uint32_t maxsize, int32_t stride)
{
    EXPECT_EQ(stream.out(), 0) << "every dequeued buffer goes back";
    EXPECT_EQ(stream.bad_queues(), 0);
    for (const fake::Queued &q : stream.queued()) {
        EXPECT_EQ(q.offset, 0u);
        EXPECT_LE(q.size, maxsize);
        if (stride > 0)
            EXPECT_EQ(q.size % uint32_t(stride), 0u) << "no part of a frame";
        EXPECT_TRUE(q.past_chunk_untouched);
    }
}

TEST(HostileCycles, EveryProcessCallbackAgainstOddBuffers)
{
    for (const Process &p : processes) {
        for (uint32_t channels : {0u, 1u, 2u, 64u}) {
            // One record per callback and layout; each case reshapes the stream's buffers.
            fake::Stream stream(2);
            fake::Client client(stream, p.process, nullptr, channels);
            ASSERT_NE(client->sbuf, nullptr);
            for (Cursors cursors : {Cursors::started, Cursors::empty, Cursors::full_room, Cursors::reader_at_wrap,
                                    Cursors::reader_past_wrap}) {
                for (const Shape &shape : shapes) {
                    SCOPED_TRACE(std::string(p.name) + ", " + std::to_string(channels) + " channels, cursors " +
                                 std::to_string(int(cursors)) + ", maxsize " + std::to_string(shape.maxsize) +
                                 ", requested " + std::to_string(shape.requested) +
                                 (shape.null_data ? ", no memory" : ""));
                    stream.set_maxsize(shape.maxsize);
                    stream.set_requested(shape.requested);
                    stream.set_null_data(shape.null_data);
                    stream.forget_queued();
                    place(client.get(), cursors);
                    // audio_format's loop is the whole allocation, twin_cursor's ring the capacity.
                    const uint32_t wrap = p.process == process_audio_format ? client->alloc_size : client->capacity;
                    const uint32_t reader_bound = std::max(uint32_t(client->read_pos), wrap);
                    audio::stdout_of([&] {
                        for (int cycle = 0; cycle < 3; cycle++)
                            client.cycle();
                    });
                    EXPECT_EQ(stream.queued().size(), 3u);
                    expect_sound_queues(stream, shape.maxsize, p.process == process_sine ? 4 : client->format->stride);
                    EXPECT_GE(client->write_pos, 0);
                    EXPECT_LE(uint32_t(client->write_pos), client->alloc_size);
                    EXPECT_LE(uint32_t(client->read_pos), reader_bound) << "the reader never moves outward";
                }
            }
        }
    }
}

// No buffer at all: counted, nothing queued, nothing else touched.
TEST(HostileCycles, OutOfBuffers)
{
    for (const Process &p : processes) {
        SCOPED_TRACE(p.name);
        fake::Stream stream;
        stream.fail_dequeue(EPIPE);
        fake::Client client(stream, p.process);
        audio::stdout_of([&] { client.cycle(); });
        EXPECT_TRUE(stream.queued().empty());
        if (p.process != process_sine)
            EXPECT_EQ(client.stats().out_of_buffers, 1u);
    }
}

// The direct path from 0 to UINT32_MAX frames, on every buffer shape, each
// get followed by a send of another odd count: a buffer is held only for a
// request inside 1..room, and it goes back exactly once.
TEST(HostileCycles, DirectPathFrameCounts)
{
    const uint32_t counts[] = {0u, 1u, 1023u, 1024u, 1025u, 0x7fffffffu, 0x80000000u, UINT32_MAX};
    for (const Shape &shape : shapes) {
        for (uint32_t get_frames : counts) {
            for (uint32_t send_frames : {0u, get_frames, UINT32_MAX}) {
                SCOPED_TRACE("maxsize " + std::to_string(shape.maxsize) + (shape.null_data ? " (no memory)" : "") +
                             ", get " + std::to_string(get_frames) + ", send " + std::to_string(send_frames));
                fake::Stream stream(2, shape.maxsize);
                stream.set_null_data(shape.null_data);
                fake::Client client(stream, process_notif_callback);
                const uint32_t room = shape.maxsize / 4;
                void *at = nullptr;
                int32_t sent = 0;
                audio::stdout_of([&] {
                    at = zulopw_get_sbuf_spoofed_loop(client.get(), get_frames);
                    if (at) // the host writes what it then sends
                        audio::write_frames(at, 0, std::min(get_frames, send_frames));
                    sent = zulopw_send_sbuf_spoofed_loop(client.get(), send_frames);
                });
                const bool held = !shape.null_data && get_frames >= 1 && get_frames <= room;
                EXPECT_EQ(at != nullptr, held);
                EXPECT_EQ(sent, held ? 0 : -1);
                EXPECT_EQ(client->held_buffer, nullptr);
                EXPECT_EQ(stream.queued().size(), 1u);
                expect_sound_queues(stream, shape.maxsize, 4);
            }
        }
    }
}

} // namespace
