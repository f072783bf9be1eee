// SPDX-License-Identifier: MIT
#include "graph_watch.h"

#include "arrival.h"
#include "markers.h"
#include "signal.h"

#include <pipewire/extensions/profiler.h>
#include <pipewire/impl-module.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/profiler.h>
#include <spa/pod/parser.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

int64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

const spa_pod *audio_format(uint8_t *buffer, size_t size, spa_audio_format format)
{
    spa_audio_info_raw info{};
    info.format = format;
    info.rate = test_signal::rate;
    info.channels = test_signal::channels;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, uint32_t(size));
    return spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info);
}

// A node's activation status when it has run its cycle to the end
// (PW_NODE_ACTIVATION_FINISHED, in PipeWire's private headers).
constexpr int32_t activation_finished = 3;

std::string latency_of(int32_t fpc) { return std::to_string(fpc) + "/" + std::to_string(test_signal::rate); }

bool wait_streaming(pw_thread_loop *loop, pw_stream *stream)
{
    for (int i = 0; i < 500; i++) {
        pw_thread_loop_lock(loop);
        const pw_stream_state state = pw_stream_get_state(stream, nullptr);
        pw_thread_loop_unlock(loop);
        if (state == PW_STREAM_STATE_STREAMING)
            return true;
        if (state == PW_STREAM_STATE_ERROR)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int64_t median(std::vector<int64_t> v)
{
    if (v.empty())
        return 0;
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
    return v[v.size() / 2];
}

} // namespace

// A playback stream that writes the signal in its realtime callback: the
// earliest a frame can be handed over for a cycle.
struct GraphWatch::Reference {
    struct Entry {
        int64_t first, t_write, now;
    };
    pw_stream *stream = nullptr;
    spa_hook listener{};
    bool markers = false;
    int64_t next = 0;
    std::vector<Entry> log;

    static void on_process(void *data)
    {
        auto *r = static_cast<Reference *>(data);
        pw_buffer *b = pw_stream_dequeue_buffer(r->stream);
        if (!b)
            return;
        spa_data &d = b->buffer->datas[0];
        uint32_t frames = d.maxsize / test_signal::stride;
        if (b->requested && b->requested < frames)
            frames = uint32_t(b->requested);
        auto *out = static_cast<int16_t *>(d.data);
        for (uint32_t i = 0; i < frames; i++)
            (r->markers ? marker_signal::encode : test_signal::encode)(r->next + i, out + 2 * i);
        d.chunk->offset = 0;
        d.chunk->stride = test_signal::stride;
        d.chunk->size = frames * test_signal::stride;
        pw_time t{};
        pw_stream_get_time_n(r->stream, &t, sizeof t);
        if (r->log.size() < r->log.capacity())
            r->log.push_back({r->next, now_ns(), t.now});
        r->next += frames;
        pw_stream_queue_buffer(r->stream, b);
    }
};

GraphWatch::GraphWatch(const std::string &sink, int32_t fpc, int64_t max_frames, bool markers)
    : sink_(sink), fpc_(fpc), markers_(markers)
{
    cycles_.reserve(size_t(max_frames / 16 + 1024));
    if (markers)
        levels_.reserve(size_t(max_frames));
    else
        frames_.reserve(size_t(max_frames));
    pw_init(nullptr, nullptr);
    loop_ = pw_thread_loop_new("bench-watch", nullptr);
    // client-rt.conf: the capture's data thread runs at realtime priority,
    // like the graph's own, so that it does not miss cycles under load.
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_),
                              pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    if (!loop_ || !context_ || pw_thread_loop_start(loop_) != 0) {
        error_ = "cannot start a PipeWire thread loop";
        return;
    }
    // The profiler's interface needs its protocol marshalling in this
    // process too, as pw-top loads it.
    pw_context_load_module(context_, PW_EXTENSION_MODULE_PROFILER, nullptr, nullptr);
    pw_thread_loop_lock(loop_);
    core_ = pw_context_connect(context_, nullptr, 0);
    if (!core_) {
        pw_thread_loop_unlock(loop_);
        error_ = "cannot connect to the PipeWire server";
        return;
    }
    static const pw_registry_events registry_events = {PW_VERSION_REGISTRY_EVENTS, on_global, nullptr};
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(registry_, &registry_listener_, &registry_events, this);

    capture_ = pw_stream_new(core_, capture_name,
                             pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                               PW_KEY_MEDIA_ROLE, "Music", PW_KEY_STREAM_CAPTURE_SINK, "true",
                                               PW_KEY_TARGET_OBJECT, sink_.c_str(), PW_KEY_NODE_NAME, capture_name,
                                               PW_KEY_NODE_LATENCY, latency_of(fpc_).c_str(), nullptr));
    static const pw_stream_events capture_events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.process = on_capture;
        return e;
    }();
    pw_stream_add_listener(capture_, &capture_listener_, &capture_events, this);
    uint8_t pod[1024];
    const spa_pod *params[1] = {audio_format(pod, sizeof pod, SPA_AUDIO_FORMAT_F32)};
    const int res = pw_stream_connect(capture_, PW_DIRECTION_INPUT, PW_ID_ANY,
                                      pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                      PW_STREAM_FLAG_RT_PROCESS),
                                      params, 1);
    pw_thread_loop_unlock(loop_);
    if (res < 0 || !wait_streaming(loop_, capture_))
        error_ = "the capture of " + sink_ + " did not start streaming";
}

GraphWatch::~GraphWatch()
{
    if (loop_)
        pw_thread_loop_stop(loop_);
    if (capture_)
        pw_stream_destroy(capture_);
    if (profiler_)
        pw_proxy_destroy(profiler_);
    if (registry_)
        pw_proxy_destroy(reinterpret_cast<pw_proxy *>(registry_));
    if (core_)
        pw_core_disconnect(core_);
    if (context_)
        pw_context_destroy(context_);
    if (loop_)
        pw_thread_loop_destroy(loop_);
}

// Realtime thread: every frame of the cycle, decoded, with the cycle's time.
void GraphWatch::on_capture(void *data)
{
    auto *w = static_cast<GraphWatch *>(data);
    pw_buffer *b = pw_stream_dequeue_buffer(w->capture_);
    if (!b)
        return;
    w->in_cycle_.store(true);
    if (w->recording_.load()) {
        pw_time t{};
        pw_stream_get_time_n(w->capture_, &t, sizeof t);
        const spa_data &d = b->buffer->datas[0];
        const uint32_t frames = d.chunk->size / (2 * sizeof(float));
        const auto *s = reinterpret_cast<const float *>(static_cast<const uint8_t *>(d.data) + d.chunk->offset);
        if (w->markers_ && w->cycles_.size() < w->cycles_.capacity() &&
            w->levels_.size() + frames <= w->levels_.capacity()) {
            w->cycles_.push_back({t.now, t.ticks, frames, w->levels_.size()});
            for (uint32_t i = 0; i < frames; i++)
                w->levels_.push_back(s[2 * i]);
        } else if (!w->markers_ && w->cycles_.size() < w->cycles_.capacity() &&
                   w->frames_.size() + frames <= w->frames_.capacity()) {
            w->cycles_.push_back({t.now, t.ticks, frames, w->frames_.size()});
            for (uint32_t i = 0; i < frames; i++)
                w->frames_.push_back(test_signal::decode(s[2 * i], s[2 * i + 1]));
        } else {
            w->dropped_ += frames;
        }
    }
    w->in_cycle_.store(false);
    pw_stream_queue_buffer(w->capture_, b);
}

void GraphWatch::on_global(void *data, uint32_t id, uint32_t, const char *type, uint32_t, const spa_dict *)
{
    auto *w = static_cast<GraphWatch *>(data);
    if (w->profiler_ || strcmp(type, PW_TYPE_INTERFACE_Profiler) != 0)
        return;
    static const pw_profiler_events events = {PW_VERSION_PROFILER_EVENTS, on_profile};
    w->profiler_ = static_cast<pw_proxy *>(pw_registry_bind(w->registry_, id, type, PW_VERSION_PROFILER, 0));
    if (w->profiler_)
        pw_proxy_add_object_listener(w->profiler_, &w->profiler_listener_, &events, w);
}

// Thread loop: the profiler's records of the last cycles (see spa/param/profiler.h).
void GraphWatch::on_profile(void *data, const spa_pod *pod)
{
    auto *w = static_cast<GraphWatch *>(data);
    const void *body = SPA_POD_BODY_CONST(pod);
    const uint32_t size = SPA_POD_BODY_SIZE(pod);
    for (auto *o = static_cast<const spa_pod *>(body); spa_pod_is_inside(body, size, o);
         o = static_cast<const spa_pod *>(spa_pod_next(o))) {
        if (!spa_pod_is_object_type(o, SPA_TYPE_OBJECT_Profiler))
            continue;
        const spa_pod_prop *p;
        SPA_POD_OBJECT_FOREACH(reinterpret_cast<const spa_pod_object *>(o), p)
        {
            if (p->key == SPA_PROFILER_info) {
                int64_t counter;
                float load[3];
                int32_t xruns;
                if (spa_pod_parse_struct(&p->value, SPA_POD_Long(&counter), SPA_POD_Float(&load[0]),
                                         SPA_POD_Float(&load[1]), SPA_POD_Float(&load[2]), SPA_POD_Int(&xruns)) < 0)
                    continue;
                w->driver_xruns_ = xruns;
                if (w->window_start_xruns_ < 0)
                    w->window_start_xruns_ = xruns;
                w->window_.seen = true;
            } else if (p->key == SPA_PROFILER_followerBlock) {
                int32_t id, status;
                const char *name;
                int64_t prev_signal, signal, awake, finish;
                spa_fraction latency;
                if (spa_pod_parse_struct(&p->value, SPA_POD_Int(&id), SPA_POD_String(&name),
                                         SPA_POD_Long(&prev_signal), SPA_POD_Long(&signal), SPA_POD_Long(&awake),
                                         SPA_POD_Long(&finish), SPA_POD_Int(&status),
                                         SPA_POD_Fraction(&latency)) < 0)
                    continue;
                NodeTimes &n = w->window_.nodes[name ? name : "?"];
                n.cycles++;
                if (status != activation_finished) {
                    n.not_finished++;
                } else if (signal > 0 && awake >= signal && finish >= awake) {
                    n.busy_ns.push_back(finish - awake);
                    n.wake_ns.push_back(awake - signal);
                }
            }
        }
    }
}

void GraphWatch::start_recording()
{
    stop_recording();
    cycles_.clear();
    frames_.clear();
    levels_.clear();
    dropped_ = 0;
    pw_thread_loop_lock(loop_);
    window_ = ProfilerWindow{};
    window_start_xruns_ = driver_xruns_;
    pw_thread_loop_unlock(loop_);
    recording_.store(true);
}

void GraphWatch::stop_recording()
{
    recording_.store(false);
    while (in_cycle_.load())
        std::this_thread::yield();
}

ProfilerWindow GraphWatch::profiler_window()
{
    pw_thread_loop_lock(loop_);
    ProfilerWindow w = window_;
    if (window_start_xruns_ >= 0)
        w.driver_xruns = driver_xruns_ - window_start_xruns_;
    pw_thread_loop_unlock(loop_);
    return w;
}

Calibration GraphWatch::calibrate(double seconds)
{
    Calibration cal;
    Reference ref;
    ref.markers = markers_;
    ref.log.reserve(size_t(seconds * test_signal::rate / 16 + 64));
    start_recording();

    pw_thread_loop_lock(loop_);
    ref.stream = pw_stream_new(core_, reference_name,
                               pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                                                 PW_KEY_MEDIA_ROLE, "Music", PW_KEY_TARGET_OBJECT, sink_.c_str(),
                                                 PW_KEY_NODE_NAME, reference_name, PW_KEY_NODE_LATENCY,
                                                 latency_of(fpc_).c_str(), nullptr));
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.process = Reference::on_process;
        return e;
    }();
    pw_stream_add_listener(ref.stream, &ref.listener, &events, &ref);
    uint8_t pod[1024];
    const spa_pod *params[1] = {audio_format(pod, sizeof pod, SPA_AUDIO_FORMAT_S16_LE)};
    pw_stream_connect(ref.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                      pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                      PW_STREAM_FLAG_RT_PROCESS),
                      params, 1);
    pw_thread_loop_unlock(loop_);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    pw_thread_loop_lock(loop_);
    pw_stream_destroy(ref.stream);
    pw_thread_loop_unlock(loop_);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop_recording();

    if (markers_) {
        // The same from the markers: the delay from the cycle that played a
        // marker to the capture cycle it came in, then the floor per marker.
        // The markers' arrivals choose their blocks with no delay assumed;
        // markers lie further apart than the delay, so the choice holds.
        std::vector<Handover> handovers;
        for (const Reference::Entry &e : ref.log)
            handovers.push_back({e.first, e.t_write});
        std::vector<int64_t> delays;
        for (const MarkerLatency &m : marker_latencies(cycles_, levels_, 0, handovers))
            delays.push_back(m.capture_cycle_ns - ref.log[m.handover].now);
        if (delays.size() < 5)
            return cal;
        cal.capture_delay_ns = median(delays);
        for (const MarkerLatency &m : marker_latencies(cycles_, levels_, cal.capture_delay_ns, handovers))
            cal.floor_ns.push_back(m.latency_ns);
        cal.ok = true;
        return cal;
    }
    const ArrivalIndex arrivals(cycles_, frames_);
    std::vector<int64_t> delays;
    for (const Reference::Entry &e : ref.log) {
        const ArrivalIndex::Place *at = arrivals.find(e.first);
        if (at)
            delays.push_back(cycles_[at->cycle].now_ns - e.now);
    }
    if (delays.size() < 10)
        return cal;
    cal.capture_delay_ns = median(delays);
    for (const Reference::Entry &e : ref.log)
        if (const ArrivalIndex::Place *at = arrivals.find(e.first))
            cal.floor_ns.push_back(arrival_ns(cycles_[at->cycle], at->offset, cal.capture_delay_ns) - e.t_write);
    cal.ok = true;
    return cal;
}
