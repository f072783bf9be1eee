// SPDX-License-Identifier: MIT
// A stereo stream of the harness to a sink of the session, its process
// callback on the data thread: a capture of what the sink plays (F32, as
// the graph mixes it) or a playback into the sink (S16LE).
#pragma once

#include "pw_client.h"

#include <cstdint>
#include <string>

namespace zulo::test {

struct SinkStreamSpec {
    const char *name;  // the stream's and its node's name
    std::string sink;  // the sink's node name
    bool capture;      // a capture of the sink, else a playback into it
    uint32_t rate;     // the format's rate
    int32_t quantum;   // node.latency: quantum/rate
};

class SinkStream {
public:
    // Called on the data thread once per cycle, with the stream.
    using Process = void (*)(void *data, pw_stream *stream);

    // Makes and connects the stream on client's connection (none where the
    // client is not connected); connected() says whether PipeWire took it.
    SinkStream(PwClient &client, const SinkStreamSpec &spec, Process process, void *data);
    ~SinkStream(); // under the thread loop's lock: no process call runs afterwards
    SinkStream(const SinkStream &) = delete;
    SinkStream &operator=(const SinkStream &) = delete;

    bool connected() const { return connected_; }
    // Waits up to 5 s for the stream to stream; false at an error or the end.
    bool wait_streaming() const;

private:
    static void on_process(void *self);

    PwClient &client_;
    Process process_;
    void *data_;
    pw_stream_events events_{};
    spa_hook listener_{};
    pw_stream *stream_ = nullptr;
    bool connected_ = false;
};

// A playback's cycle: fill(out, frames) writes the frames the cycle asks
// for (at most what the buffer holds) as interleaved stereo S16LE, and the
// buffer is queued with them.
template <typename Fill> void play_cycle(pw_stream *stream, Fill &&fill)
{
    pw_buffer *b = pw_stream_dequeue_buffer(stream);
    if (!b)
        return;
    spa_data &d = b->buffer->datas[0];
    constexpr uint32_t stride = 2 * sizeof(int16_t);
    uint32_t frames = d.maxsize / stride;
    if (b->requested && b->requested < frames)
        frames = uint32_t(b->requested);
    fill(static_cast<int16_t *>(d.data), frames);
    d.chunk->offset = 0;
    d.chunk->stride = stride;
    d.chunk->size = frames * stride;
    pw_stream_queue_buffer(stream, b);
}

} // namespace zulo::test
