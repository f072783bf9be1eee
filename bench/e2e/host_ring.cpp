// SPDX-License-Identifier: MIT
// A hand-written PipeWire client of the library's own shape, without the
// library: beside it, what the library itself adds shows. A pw_stream on a
// thread loop, its process callback on the realtime thread taking each
// cycle's frames from an spa_ringbuffer and posting a semaphore; a host thread
// that waits on it and tops the ring up to the next cycle's demand from the
// file, as the library's notif_callback host does. (pw-cat's process callback
// runs on its main loop, which PipeWire's data thread wakes each cycle.)
//
//   bench_host_ring --file=WAV --seconds=S --fpc=N --release-log=FILE --report=FILE
#include "args.h"
#include "host_support.h"

#include <pipewire/pipewire.h>
#include <semaphore.h>
#include <sndfile.h>
#include <spa/param/audio/format-utils.h>
#include <spa/utils/ringbuffer.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

namespace {

constexpr int64_t tail_ms = 150;        // lets the last blocks reach the sink before the stop
constexpr uint32_t stride = 4;          // 16-bit stereo
constexpr uint32_t ring_bytes = 1u << 16; // a power of two, as spa_ringbuffer wants

struct Player {
    pw_thread_loop *loop = nullptr;
    pw_stream *stream = nullptr;
    spa_ringbuffer ring = SPA_RINGBUFFER_INIT();
    std::vector<uint8_t> ring_data = std::vector<uint8_t>(ring_bytes);
    sem_t notify;
    std::atomic<uint32_t> demand{0}; // frames the last cycle asked for
    std::atomic<int64_t> first_cycle{0};
    int64_t t_open = 0;
};

// Realtime thread: the cycle's frames from the ring, silence for the rest.
void on_process(void *data)
{
    auto *p = static_cast<Player *>(data);
    pw_buffer *b = pw_stream_dequeue_buffer(p->stream);
    if (!b)
        return;
    spa_data &d = b->buffer->datas[0];
    uint32_t frames = d.maxsize / stride;
    if (b->requested)
        frames = std::min<uint32_t>(frames, uint32_t(b->requested));
    uint32_t index = 0;
    const int32_t filled = spa_ringbuffer_get_read_index(&p->ring, &index);
    const uint32_t take = std::min<uint32_t>(frames * stride, filled > 0 ? uint32_t(filled) : 0);
    spa_ringbuffer_read_data(&p->ring, p->ring_data.data(), ring_bytes, index & (ring_bytes - 1), d.data, take);
    spa_ringbuffer_read_update(&p->ring, int32_t(index + take));
    memset(static_cast<uint8_t *>(d.data) + take, 0, frames * stride - take);
    d.chunk->offset = 0;
    d.chunk->stride = stride;
    d.chunk->size = frames * stride;
    pw_stream_queue_buffer(p->stream, b);
    if (!p->first_cycle.load(std::memory_order_relaxed))
        p->first_cycle = host::now_ns() - p->t_open;
    p->demand.store(frames, std::memory_order_relaxed);
    sem_post(&p->notify);
}

const pw_stream_events stream_events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.process = on_process;
    return e;
}();

} // namespace

int main(int argc, char **argv)
{
    const Args args(argc, argv);
    const int64_t fpc = args.number("fpc", 64);
    SF_INFO info{};
    SNDFILE *file = sf_open(args.required("file").c_str(), SFM_READ, &info);
    if (!file || info.channels != 2 || info.samplerate != 44100) {
        fprintf(stderr, "cannot read %s as 44100 Hz stereo\n", args.required("file").c_str());
        return 1;
    }
    const int64_t total = std::min<int64_t>(info.frames, args.number("seconds", 20) * 44100);
    host::ReleaseLog log(size_t(2 * total / fpc + 16));

    Player p;
    sem_init(&p.notify, 0, 0);
    p.demand = uint32_t(fpc);
    p.t_open = host::now_ns();
    pw_init(&argc, &argv);
    p.loop = pw_thread_loop_new("bench-ring", nullptr);
    const std::string latency = std::to_string(fpc) + "/44100";
    pw_properties *props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                                             PW_KEY_MEDIA_ROLE, "Music", PW_KEY_NODE_LATENCY, latency.c_str(),
                                             nullptr);
    // client-rt.conf, as pw-cat and the library: the data thread at realtime priority.
    pw_context *context = pw_context_new(pw_thread_loop_get_loop(p.loop),
                                         pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    pw_core *core = context ? pw_context_connect(context, nullptr, 0) : nullptr;
    if (!core) {
        fprintf(stderr, "cannot connect to PipeWire\n");
        return 1;
    }
    p.stream = pw_stream_new(core, "bench_host_ring", props);
    spa_hook listener{};
    pw_stream_add_listener(p.stream, &listener, &stream_events, &p);
    uint8_t pod_buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(pod_buffer, sizeof pod_buffer);
    spa_audio_info_raw raw{};
    raw.format = SPA_AUDIO_FORMAT_S16_LE;
    raw.rate = 44100;
    raw.channels = 2;
    const spa_pod *params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &raw)};
    // Before the start and after each cycle: the ring topped up to the next
    // cycle's demand. False at the end of the signal.
    int64_t done = 0;
    std::vector<uint8_t> block(ring_bytes);
    auto top_up = [&] {
        uint32_t index = 0;
        const int32_t filled = spa_ringbuffer_get_write_index(&p.ring, &index);
        const int64_t want_bytes = int64_t(p.demand.load(std::memory_order_relaxed)) * stride - filled;
        // Never more than the ring has room for (and `block` holds).
        const int64_t room = (int64_t(ring_bytes) - filled) / stride;
        const int64_t want = std::min({std::max<int64_t>(want_bytes, 0) / stride, room, total - done});
        if (want <= 0)
            return done < total;
        const int64_t got = std::max<int64_t>(0, sf_readf_short(file, reinterpret_cast<short *>(block.data()), want));
        log.record(done, host::now_ns());
        spa_ringbuffer_write_data(&p.ring, p.ring_data.data(), ring_bytes, index & (ring_bytes - 1), block.data(),
                                  uint32_t(got * stride));
        spa_ringbuffer_write_update(&p.ring, int32_t(index + got * stride));
        done += got;
        return got == want && done < total;
    };
    top_up();
    pw_thread_loop_lock(p.loop);
    pw_thread_loop_start(p.loop);
    const int rc = pw_stream_connect(p.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                                     pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                     PW_STREAM_FLAG_RT_PROCESS),
                                     params, 1);
    pw_thread_loop_unlock(p.loop);
    if (rc < 0) {
        fprintf(stderr, "pw_stream_connect: %s\n", strerror(-rc));
        return 1;
    }

    for (;;) {
        timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += 2;
        if (sem_timedwait(&p.notify, &until) != 0)
            break;
        while (sem_trywait(&p.notify) == 0) {
            // cycles that passed while this thread was busy count as one
        }
        if (!top_up())
            break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(tail_ms));
    pw_thread_loop_lock(p.loop);
    pw_stream_destroy(p.stream);
    pw_core_disconnect(core);
    pw_context_destroy(context);
    pw_thread_loop_unlock(p.loop);
    pw_thread_loop_stop(p.loop);
    pw_thread_loop_destroy(p.loop);
    pw_deinit();
    sf_close(file);

    host::Report r;
    r.set("first_cycle_ns", p.first_cycle.load());
    r.set("frames_released", done);
    if (!log.write(args.required("release-log")) || !r.write(args.required("report"))) {
        fprintf(stderr, "cannot write the report\n");
        return 1;
    }
    return 0;
}
