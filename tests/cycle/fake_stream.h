// SPDX-License-Identifier: MIT
// A stand-in for PipeWire's stream, for the cycle tests and the block-cost
// benchmark. The binary defines pw_stream_dequeue_buffer and
// pw_stream_queue_buffer itself (in fake_stream.cpp), so the library's
// process callbacks and direct path work on a small pool of buffers. No
// server takes part.
//
// Recording (the tests): every queue is recorded, and the graph takes the
// buffer back at once. Without it (the benchmark): nothing is copied or
// checked, and a queued buffer stays filled until the graph side's
// graph_take(), as in a real stream.
//
// The free and the filled buffers are single-producer, single-consumer
// rings: one host thread and one realtime thread may share a Stream (the
// benchmark's direct path dequeues on the host). The tests' lock-step
// threads never touch it from the host, so it adds no ordering of its own
// between them.
#pragma once

#include <zuloton-pw/zuloton-pw.h>

#include <spa/utils/ringbuffer.h>

#include <cstdint>
#include <deque>
#include <vector>

namespace fake {

// What a block holds when it is dequeued, and what its memory past maxsize
// (the guard) always holds: a byte the library never writes on purpose.
constexpr uint8_t stale_byte = 0x5a;
constexpr uint32_t guard_bytes = 4096;

// One pw_stream_queue_buffer call, as the stream saw it.
struct Queued {
    int slot;                        // which buffer of the pool
    uint32_t offset, size;           // the chunk
    int32_t stride;
    std::vector<uint8_t> bytes;      // the chunk's bytes (empty for a block without memory)
    bool past_chunk_untouched;       // every byte after the chunk, guard included, is still stale
};

class Stream {
public:
    static constexpr int max_buffers = 16; // a power of two: the id rings wrap with a mask

    explicit Stream(int buffers = 2, uint32_t maxsize = 4096, bool recording = true);
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;

    pw_stream *handle() { return reinterpret_cast<pw_stream *>(this); }
    static Stream *of(pw_stream *handle) { return reinterpret_cast<Stream *>(handle); }

    // Settings of the buffers dequeued from now on.
    void set_maxsize(uint32_t maxsize) { maxsize_ = maxsize; }
    void set_requested(uint64_t frames) { requested_ = frames; }
    void set_null_data(bool null_data) { null_data_ = null_data; }
    // While not 0, every dequeue fails with this errno, as when PipeWire has
    // no free buffer (EPIPE). A pool with every buffer out fails the same way.
    void fail_dequeue(int err) { fail_errno_ = err; }

    // What pw_stream_get_time_n reports (all 0 unless set): the graph's
    // delay and clock, the stream's queued and buffered frames.
    void set_time(const pw_time &time) { time_ = time; }
    const pw_time &time() const { return time_; }
    // Called by every pw_stream_get_time_n on the stream, on the caller's
    // thread, before it returns the time (null: nothing).
    void on_get_time(void (*hook)(void *data), void *data)
    {
        time_hook_ = hook;
        time_hook_data_ = data;
    }
    void got_time() const
    {
        if (time_hook_)
            time_hook_(time_hook_data_);
    }

    const std::vector<Queued> &queued() const { return queued_; }
    void forget_queued() { queued_.clear(); }
    int out() const; // buffers dequeued, not yet queued
    int bad_queues() const { return bad_queues_; } // queues of a buffer that was not out
    pw_buffer *buffer(int slot) { return &slots_[size_t(slot)].pw; }

    pw_buffer *dequeue();
    int queue(pw_buffer *buffer);

    // Graph side, without recording: takes one filled buffer back into the
    // free ones, as the graph does once it has read it. False when none was
    // queued.
    bool graph_take();
    // True when a dequeue would find a free buffer.
    bool free_available() const;

private:
    struct Slot {
        pw_buffer pw{};
        spa_buffer spa{};
        spa_data data{};
        spa_chunk chunk{};
        std::vector<uint8_t> memory;
        bool out = false; // dequeued, not queued yet (changed by the thread that holds the buffer)
    };
    // Buffer ids in a ring: one thread pushes, another pops.
    struct IdRing {
        mutable spa_ringbuffer ring = SPA_RINGBUFFER_INIT(); // reading the fill level takes no const
        int ids[max_buffers]{};
        void push(int id);
        bool pop(int &id);
        uint32_t size() const;
    };
    std::deque<Slot> slots_; // a deque never moves its elements
    IdRing free_;
    IdRing filled_;
    bool recording_;
    std::vector<Queued> queued_;
    uint32_t maxsize_;
    uint64_t requested_ = 0;
    bool null_data_ = false;
    int fail_errno_ = 0;
    int bad_queues_ = 0;
    pw_time time_{};
    void (*time_hook_)(void *) = nullptr;
    void *time_hook_data_ = nullptr;
};

// A client record as zulopw_create builds one, from zulopw_init_buffer and
// zulopw_init_events, with the fake stream in its `stream` field. A given
// notify callback gets the record as its data, as a profile's own does. The
// record never moves: the process context points into it.
class Client {
public:
    Client(Stream &stream, void (*process)(void *), void (*callback)(void *) = nullptr, uint32_t channels = 2,
           uint32_t rate = 44100, spa_audio_format format = SPA_AUDIO_FORMAT_S16_LE);
    ~Client() { zulopw_destroy_buffer(&record_); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    zulopw_client *get() { return &record_; }
    zulopw_client *operator->() { return &record_; }
    // What PipeWire hands a process callback: the address of `stream`.
    void *context() { return &record_.stream; }
    // One graph cycle, as the stream runs it.
    void cycle() { record_.events.process(context()); }
    zulopw_stats stats() const;

private:
    zulopw_client record_{};
};

} // namespace fake
