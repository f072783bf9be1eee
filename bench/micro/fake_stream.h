// SPDX-License-Identifier: MIT
// A stand-in for PipeWire's stream buffer queue, for the block-cost
// benchmarks: this binary defines pw_stream_dequeue_buffer and
// pw_stream_queue_buffer, so the library's objects linked into it reach this
// pool instead of a server.
//
// Like a real stream, the pool has a queue of free buffers (filled by the
// graph side, emptied by dequeue) and a queue of filled ones (filled by
// queue, emptied by the graph side). Each queue has one producer and one
// consumer thread, so they are lock-free single-producer rings.
#pragma once

#include <pipewire/stream.h>

#include <cstdint>

namespace fake_stream {

// Resets the pool: `buffers` buffers of `maxsize` bytes, each asking for
// `requested` frames, all free.
void reset(uint32_t buffers, uint32_t maxsize, uint32_t requested);

// The stream handle to put into a client record (never dereferenced).
pw_stream *handle();

// Graph side: takes one filled buffer back into the free queue, as the
// graph does once it has read it. False when none was queued.
bool graph_take();

// True when a dequeue would find a free buffer.
bool free_available();

} // namespace fake_stream
