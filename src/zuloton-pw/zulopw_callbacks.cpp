// SPDX-License-Identifier: MIT
// Process callbacks: the cycle rule they share, the sine tone, and (from the
// included fragment) those of the transfer profiles. All run on PipeWire's
// realtime thread: they allocate nothing and take no lock but the client's.
#include "zulo_cycle_trace.h"
#include "zulo_events.h"
#include "zulo_internal.h"

#include <pipewire/log.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace zulo {

void queue_empty(pw_stream *stream, pw_buffer *buffer)
{
    if (buffer->buffer->n_datas > 0) {
        spa_chunk *chunk = buffer->buffer->datas[0].chunk;
        chunk->offset = 0;
        chunk->size = 0;
    }
    pw_stream_queue_buffer(stream, buffer);
}

bool cycle_begin(zulopw_client *client, pw_stream *stream, int32_t stride, Cycle &cycle)
{
    cycle.buffer = pw_stream_dequeue_buffer(stream);
    if (!cycle.buffer) {
        zulo::defer_error(zulo::Lane::realtime, client, "out of buffers: ", errno);
        count(&client->stats.out_of_buffers);
        trace_cycle(nullptr, __atomic_load_n(&client->stats.frames_played, __ATOMIC_RELAXED), 0, 0, 0,
                    TraceKind::no_buffer);
        return false;
    }
    reconnect_cycle(client);
    spa_buffer *buf = cycle.buffer->buffer;
    cycle.data = buf->n_datas > 0 ? &buf->datas[0] : nullptr;
    cycle.frames = 0;
    if (cycle.data && cycle.data->data && stride > 0) {
        cycle.frames = cycle.data->maxsize / uint32_t(stride);
        if (cycle.buffer->requested && cycle.buffer->requested < cycle.frames)
            cycle.frames = uint32_t(cycle.buffer->requested);
    }
    // Nothing to fill: the buffer goes back at once, so none leaks out of
    // the stream's pool.
    if (cycle.frames == 0) {
        queue_empty(stream, cycle.buffer);
        return false;
    }
    return true;
}

void cycle_end(pw_stream *stream, const Cycle &cycle, uint32_t frames, int32_t stride)
{
    spa_chunk *chunk = cycle.data->chunk;
    chunk->offset = 0;
    chunk->stride = stride;
    chunk->size = frames * uint32_t(stride);
    cycle.buffer->size = frames; // the stream's timing sums these in its queued frames
    pw_stream_queue_buffer(stream, cycle.buffer);
}

} // namespace zulo

#include "Experimental/zuloexp_callbacks.frag"

namespace {

// Phase of the tone in radians, shared by every sine stream and never reset,
// so the tone carries on across cycles, streams and runs. Atomic so that two
// sine streams at once are well defined (each then skips ahead at times).
std::atomic<double> accumulator{0.0};
constexpr double sine_step = 2.0 * M_PI * 440.0 / 44100.0;
constexpr double two_pi = 2.0 * M_PI;
constexpr uint32_t sine_stride = 4;

} // namespace

std::atomic<uint64_t> zulo::sine_cycles{0};

void process_sine(void *context)
{
    pw_stream *stream = static_cast<zulopw_process_context *>(context)->stream;
    pw_buffer *b = pw_stream_dequeue_buffer(stream);
    if (!b) {
        pw_log_warn("out of buffers: %m");
        return;
    }
    spa_data *d = b->buffer->n_datas > 0 ? &b->buffer->datas[0] : nullptr;
    if (!d || !d->data) {
        zulo::queue_empty(stream, b);
        return;
    }
    const uint32_t frames = d->maxsize / sine_stride;
    auto *out = static_cast<int16_t *>(d->data);
    double phase = accumulator.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < frames; i++) {
        phase += sine_step;
        if (phase >= two_pi)
            phase -= two_pi;
        const auto value = int16_t(sin(phase) * 0.7 * 16767.0);
        out[2 * i] = value;
        out[2 * i + 1] = value;
    }
    if (frames)
        accumulator.store(phase, std::memory_order_relaxed);
    d->chunk->offset = 0;
    d->chunk->stride = sine_stride;
    d->chunk->size = frames * sine_stride;
    pw_stream_queue_buffer(stream, b);
    zulo::sine_cycles.fetch_add(1, std::memory_order_relaxed);
}
