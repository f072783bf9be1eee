// SPDX-License-Identifier: MIT
#include "sink_tap.h"

#include "pw_session.h"

#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace e2e {

namespace {

const spa_pod *format_of(uint8_t *pod, size_t size, spa_audio_format format, int rate)
{
    spa_audio_info_raw info{};
    info.format = format;
    info.rate = uint32_t(rate);
    info.channels = 2;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    spa_pod_builder b = SPA_POD_BUILDER_INIT(pod, uint32_t(size));
    return spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info);
}

constexpr auto stream_flags =
    pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);

int64_t median(std::vector<int64_t> v)
{
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// Writes steps of a quarter of full scale, step_frames long, every
// period_frames, from its realtime callback, and logs when each began.
struct Reference {
    static constexpr int16_t level = 8192;
    static constexpr uint32_t step_frames = 960, period_frames = 4800;
    pw_stream *stream = nullptr;
    spa_hook listener{};
    uint64_t position = 0;
    std::vector<int64_t> step_at_ns; // the graph's time of the step's first frame
    int rate = 0;

    static void on_process(void *data)
    {
        auto *r = static_cast<Reference *>(data);
        pw_buffer *b = pw_stream_dequeue_buffer(r->stream);
        if (!b)
            return;
        spa_data &d = b->buffer->datas[0];
        uint32_t frames = d.maxsize / 4;
        if (b->requested && b->requested < frames)
            frames = uint32_t(b->requested);
        pw_time t{};
        pw_stream_get_time_n(r->stream, &t, sizeof t);
        auto *out = static_cast<int16_t *>(d.data);
        for (uint32_t i = 0; i < frames; i++) {
            const uint64_t at = (r->position + i) % period_frames;
            if (at == 0 && r->position + i > 0 && r->step_at_ns.size() < r->step_at_ns.capacity())
                r->step_at_ns.push_back(t.now + int64_t(i) * 1000000000 / r->rate);
            out[2 * i] = out[2 * i + 1] = at < step_frames && r->position + i > 0 ? level : 0;
        }
        r->position += frames;
        d.chunk->offset = 0;
        d.chunk->stride = 4;
        d.chunk->size = frames * 4;
        pw_stream_queue_buffer(r->stream, b);
    }
};

} // namespace

SinkTap::SinkTap(int rate, double seconds) : rate_(rate)
{
    cycles_.reserve(size_t(seconds * rate / 16 + 256));
    left_.reserve(size_t(seconds * rate + 8192));
    pw_init(nullptr, nullptr);
    loop_ = pw_thread_loop_new("tap", nullptr);
    if (loop_)
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_),
                                  pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    if (!context_ || pw_thread_loop_start(loop_) != 0) {
        error_ = "cannot start a thread loop";
        return;
    }
    pw_thread_loop_lock(loop_);
    core_ = pw_context_connect(context_, nullptr, 0);
    if (core_) {
        const std::string latency = "64/" + std::to_string(rate);
        capture_ = pw_stream_new(
            core_, "zulo-tap",
            pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Music",
                              PW_KEY_STREAM_CAPTURE_SINK, "true", PW_KEY_TARGET_OBJECT,
                              zulo::test::PwSession::kSinkName, PW_KEY_NODE_LATENCY, latency.c_str(), nullptr));
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.process = on_capture;
            return e;
        }();
        pw_stream_add_listener(capture_, &capture_listener_, &events, this);
        uint8_t pod[1024];
        const spa_pod *params[1] = {format_of(pod, sizeof pod, SPA_AUDIO_FORMAT_F32, rate)};
        pw_stream_connect(capture_, PW_DIRECTION_INPUT, PW_ID_ANY, stream_flags, params, 1);
    }
    pw_thread_loop_unlock(loop_);
    if (!core_) {
        error_ = "cannot connect to the PipeWire server";
        return;
    }
    for (int i = 0; i < 500; i++) {
        pw_thread_loop_lock(loop_);
        const pw_stream_state state = pw_stream_get_state(capture_, nullptr);
        pw_thread_loop_unlock(loop_);
        if (state == PW_STREAM_STATE_STREAMING)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    error_ = "the sink's capture did not start streaming";
}

SinkTap::~SinkTap()
{
    if (loop_)
        pw_thread_loop_stop(loop_);
    if (capture_)
        pw_stream_destroy(capture_);
    if (core_)
        pw_core_disconnect(core_);
    if (context_)
        pw_context_destroy(context_);
    if (loop_)
        pw_thread_loop_destroy(loop_);
}

void SinkTap::on_capture(void *data)
{
    auto *tap = static_cast<SinkTap *>(data);
    // Every buffer waiting: on a loaded machine this callback may come a
    // cycle or more late, and the buffers before the last one are as many
    // cycles older than this cycle's time.
    pw_buffer *ready[8];
    uint32_t n = 0;
    while (n < 8 && (ready[n] = pw_stream_dequeue_buffer(tap->capture_)))
        n++;
    if (n == 0)
        return;
    tap->in_cycle_.store(true);
    pw_time t{};
    pw_stream_get_time_n(tap->capture_, &t, sizeof t);
    for (uint32_t b = 0; b < n; b++) {
        const spa_data &d = ready[b]->buffer->datas[0];
        const uint32_t frames = d.chunk->size / (2 * sizeof(float));
        if (!tap->recording_.load() || tap->cycles_.size() >= tap->cycles_.capacity() ||
            tap->left_.size() + frames > tap->left_.capacity())
            continue;
        const auto *s = reinterpret_cast<const float *>(static_cast<const uint8_t *>(d.data) + d.chunk->offset);
        const int64_t older = int64_t(n - 1 - b) * frames * 1000000000 / tap->rate_;
        tap->cycles_.push_back({t.now - older, frames, tap->left_.size()});
        for (uint32_t i = 0; i < frames; i++)
            tap->left_.push_back(s[2 * i]);
    }
    tap->in_cycle_.store(false);
    for (uint32_t b = 0; b < n; b++)
        pw_stream_queue_buffer(tap->capture_, ready[b]);
}

void SinkTap::start_recording()
{
    stop_recording();
    cycles_.clear();
    left_.clear();
    recording_.store(true);
}

void SinkTap::stop_recording()
{
    recording_.store(false);
    while (in_cycle_.load())
        std::this_thread::yield();
}

std::vector<int64_t> SinkTap::edges(float level, uint32_t quiet) const
{
    std::vector<int64_t> found;
    const float half = level / 2, silent = level / 64;
    uint32_t still = 0;
    for (const Cycle &c : cycles_)
        for (uint32_t i = 0; i < c.frames; i++) {
            const float v = left_[c.first + i];
            if (std::fabs(v) < silent) {
                still++;
                continue;
            }
            if (still >= quiet && v >= half) {
                // Between the sample before (below half, maybe in the cycle
                // before) and this one.
                const float before = c.first + i > 0 ? left_[c.first + i - 1] : 0.0f;
                const double x = double(i) - double(v - half) / double(v - before > 0 ? v - before : 1);
                found.push_back(c.now_ns + int64_t(x * 1e9 / rate_));
                still = 0;
            } else if (v >= half) {
                still = 0;
            }
        }
    return found;
}

std::vector<int64_t> SinkTap::heard_edges(float level, uint32_t quiet) const
{
    std::vector<int64_t> heard;
    // Each edge is heard a cycle of the capture (the graph's quantum) after
    // the start of the cycle that played it.
    const int64_t cycle_ns = cycles_.empty() ? 0 : int64_t(cycles_.front().frames) * 1000000000 / rate_;
    for (int64_t t : edges(level, quiet))
        heard.push_back(t - capture_delay_ns_ + cycle_ns);
    return heard;
}

bool SinkTap::calibrate(double seconds)
{
    Reference ref;
    ref.rate = rate_;
    ref.step_at_ns.reserve(size_t(seconds * 20 + 16));
    start_recording();
    pw_thread_loop_lock(loop_);
    const std::string latency = "64/" + std::to_string(rate_);
    ref.stream = pw_stream_new(core_, "zulo-tap-reference",
                               pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                                                 PW_KEY_MEDIA_ROLE, "Music", PW_KEY_TARGET_OBJECT,
                                                 zulo::test::PwSession::kSinkName, PW_KEY_NODE_LATENCY,
                                                 latency.c_str(), nullptr));
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.process = Reference::on_process;
        return e;
    }();
    pw_stream_add_listener(ref.stream, &ref.listener, &events, &ref);
    uint8_t pod[1024];
    const spa_pod *params[1] = {format_of(pod, sizeof pod, SPA_AUDIO_FORMAT_S16_LE, rate_)};
    pw_stream_connect(ref.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, stream_flags, params, 1);
    pw_thread_loop_unlock(loop_);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    pw_thread_loop_lock(loop_);
    pw_stream_destroy(ref.stream);
    pw_thread_loop_unlock(loop_);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop_recording();

    // Each captured edge against the step that was written closest before it.
    const std::vector<int64_t> seen = edges(float(Reference::level) / 32768.0f, 64);
    std::vector<int64_t> delays;
    for (int64_t e : seen) {
        int64_t best = -1;
        for (int64_t s : ref.step_at_ns)
            if (s <= e && (best < 0 || s > best))
                best = s;
        if (best >= 0)
            delays.push_back(e - best);
    }
    if (delays.size() < 3)
        return false;
    capture_delay_ns_ = median(delays);
    return true;
}

} // namespace e2e
