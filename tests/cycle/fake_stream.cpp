// SPDX-License-Identifier: MIT
#include "fake_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace fake {

namespace {

// Chunk values no cycle sets, so a queue that leaves them shows.
constexpr uint32_t unset_field = 0xdead;

} // namespace

// The index counts on without wrapping at the ring's size, and the mask picks the place: 17 & 15
// is 1. The id is stored before the index is published, so the popping thread never reads an
// unwritten place. No check for a full ring is needed: there are at most max_buffers ids, and each
// is in one ring at a time or out.
void Stream::IdRing::push(int id)
{
    uint32_t index;
    spa_ringbuffer_get_write_index(&ring, &index);
    ids[index & (max_buffers - 1)] = id;
    spa_ringbuffer_write_update(&ring, int32_t(index + 1));
}

bool Stream::IdRing::pop(int &id)
{
    uint32_t index;
    if (spa_ringbuffer_get_read_index(&ring, &index) < 1)
        return false;
    id = ids[index & (max_buffers - 1)];
    // Advanced only after the id is copied out, since this hands the place back to the pushing
    // thread.
    spa_ringbuffer_read_update(&ring, int32_t(index + 1));
    return true;
}

uint32_t Stream::IdRing::size() const
{
    uint32_t index;
    return uint32_t(spa_ringbuffer_get_read_index(&ring, &index));
}

Stream::Stream(int buffers, uint32_t maxsize, bool recording) : recording_(recording), maxsize_(maxsize)
{
    for (int i = 0; i < buffers && i < max_buffers; i++) {
        Slot &s = slots_.emplace_back();
        s.pw.buffer = &s.spa;
        s.spa.n_datas = 1;
        s.spa.datas = &s.data;
        s.data.type = SPA_DATA_MemPtr;
        s.data.chunk = &s.chunk;
        if (!recording_) // filled once: a timed dequeue touches no memory
            s.memory.assign(size_t(maxsize_) + guard_bytes, stale_byte);
        free_.push(i);
    }
}

int Stream::out() const
{
    int n = 0;
    for (const Slot &s : slots_)
        n += s.out;
    return n;
}

pw_buffer *Stream::dequeue()
{
    int id;
    // A forced error is tested first, so a failed dequeue takes no buffer from the pool.
    if (fail_errno_ || !free_.pop(id)) {
        errno = fail_errno_ ? fail_errno_ : EPIPE;
        return nullptr;
    }
    Slot &s = slots_[size_t(id)];
    s.out = true;
    if (recording_) {
        s.memory.assign(size_t(maxsize_) + guard_bytes, stale_byte);
        s.chunk = spa_chunk{unset_field, unset_field, int32_t(unset_field), 0};
    }
    s.data.data = null_data_ ? nullptr : s.memory.data();
    s.data.maxsize = maxsize_;
    s.pw.requested = requested_;
    return &s.pw;
}

int Stream::queue(pw_buffer *buffer)
{
    auto slot = std::find_if(slots_.begin(), slots_.end(), [&](const Slot &s) { return &s.pw == buffer; });
    if (slot == slots_.end() || !slot->out) {
        bad_queues_++;
        return -EINVAL;
    }
    // Cleared before the id goes into a ring: from then on another thread may take the buffer and
    // dequeue it again, and a later write would undo its `out`.
    slot->out = false;
    const int index = int(slot - slots_.begin());
    if (!recording_) {
        filled_.push(index);
        return 0;
    }
    Queued q{index, slot->chunk.offset, slot->chunk.size, slot->chunk.stride, {}, true};
    // Added as size_t so the sum can't wrap at 32 bits, then cut to the memory. With maxsize 4096
    // the memory is 8192 bytes: a chunk of 1024 at offset 0 ends at 1024, and the rest must be
    // stale. A chunk left at unset_field starts past 8192, so `bytes` stays empty and the stale
    // check has nothing to look at.
    const size_t end = std::min(size_t(q.offset) + q.size, slot->memory.size());
    if (slot->data.data && q.offset <= end)
        q.bytes.assign(slot->memory.begin() + q.offset, slot->memory.begin() + end);
    q.past_chunk_untouched =
        std::all_of(slot->memory.begin() + end, slot->memory.end(), [](uint8_t b) { return b == stale_byte; });
    queued_.push_back(std::move(q));
    free_.push(index); // the graph takes it at once
    return 0;
}

// Pops from one ring and pushes to the other, so a single thread may call it. When recording,
// filled_ stays empty and this returns false.
bool Stream::graph_take()
{
    int id;
    if (!filled_.pop(id))
        return false;
    free_.push(id);
    return true;
}

bool Stream::free_available() const { return free_.size() > 0; }

Client::Client(Stream &stream, void (*process)(void *), void (*callback)(void *), uint32_t channels, uint32_t rate,
               spa_audio_format format)
{
    spa_audio_info_raw info{};
    info.format = format;
    info.rate = rate;
    info.channels = channels;
    zulopw_init_buffer(&record_, info);
    pw_stream_events events{};
    events.process = process;
    zulopw_init_events(&record_, callback, &record_, events);
    // The record holds just this handle, so the Stream must outlive the client's cycles.
    record_.stream = stream.handle();
}

zulopw_stats Client::stats() const
{
    zulopw_stats s;
    zulopw_get_stats(&record_, &s);
    return s;
}

} // namespace fake

// In place of PipeWire's: the library's calls land on the fake pool.
extern "C" pw_buffer *pw_stream_dequeue_buffer(pw_stream *stream)
{
    return fake::Stream::of(stream)->dequeue();
}

extern "C" int pw_stream_queue_buffer(pw_stream *stream, pw_buffer *buffer)
{
    return fake::Stream::of(stream)->queue(buffer);
}

extern "C" int pw_stream_get_time_n(pw_stream *stream, pw_time *time, size_t size)
{
    // The hook runs before the time is read, so a set_time() made in it already shows in this
    // call's result.
    fake::Stream::of(stream)->got_time();
    const pw_time &t = fake::Stream::of(stream)->time();
    // Copies the smaller of the two sizes, so a caller with a shorter pw_time isn't written past
    // its end.
    memcpy(time, &t, size < sizeof t ? size : sizeof t);
    return 0;
}
