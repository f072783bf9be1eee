// SPDX-License-Identifier: MIT
#include "fake_stream.h"

#include <algorithm>
#include <cerrno>

namespace fake {

namespace {

// Chunk values no cycle sets, so a queue that leaves them shows.
constexpr uint32_t unset_field = 0xdead;

} // namespace

Stream::Stream(int buffers, uint32_t maxsize) : maxsize_(maxsize)
{
    for (int i = 0; i < buffers; i++) {
        Slot &s = slots_.emplace_back();
        s.pw.buffer = &s.spa;
        s.spa.n_datas = 1;
        s.spa.datas = &s.data;
        s.data.chunk = &s.chunk;
        free_.push_back(i);
    }
}

pw_buffer *Stream::dequeue()
{
    if (fail_errno_ || free_.empty()) {
        errno = fail_errno_ ? fail_errno_ : EPIPE;
        return nullptr;
    }
    Slot &s = slots_[size_t(free_.front())];
    free_.pop_front();
    s.memory.assign(size_t(maxsize_) + guard_bytes, stale_byte);
    s.data.data = null_data_ ? nullptr : s.memory.data();
    s.data.maxsize = maxsize_;
    s.chunk = spa_chunk{unset_field, unset_field, int32_t(unset_field), 0};
    s.pw.requested = requested_;
    return &s.pw;
}

int Stream::queue(pw_buffer *buffer)
{
    auto slot = std::find_if(slots_.begin(), slots_.end(), [&](const Slot &s) { return &s.pw == buffer; });
    const int index = int(slot - slots_.begin());
    if (slot == slots_.end() || std::find(free_.begin(), free_.end(), index) != free_.end()) {
        bad_queues_++;
        return -EINVAL;
    }
    Queued q{index, slot->chunk.offset, slot->chunk.size, slot->chunk.stride, {}, true};
    const size_t end = std::min(size_t(q.offset) + q.size, slot->memory.size());
    if (slot->data.data && q.offset <= end)
        q.bytes.assign(slot->memory.begin() + q.offset, slot->memory.begin() + end);
    q.past_chunk_untouched =
        std::all_of(slot->memory.begin() + end, slot->memory.end(), [](uint8_t b) { return b == stale_byte; });
    queued_.push_back(std::move(q));
    free_.push_back(index);
    return 0;
}

Client::Client(Stream &stream, void (*process)(void *), void (*callback)(void *), uint32_t channels, uint32_t rate)
{
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_S16_LE;
    info.rate = rate;
    info.channels = channels;
    zulopw_init_buffer(&record_, info);
    pw_stream_events events{};
    events.process = process;
    zulopw_init_events(&record_, callback, &record_, events);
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
