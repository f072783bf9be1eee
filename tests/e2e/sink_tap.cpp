// SPDX-License-Identifier: MIT
#include "sink_tap.h"

#include "median.h"
#include "pw_session.h"

#include <chrono>
#include <cmath>
#include <thread>

namespace e2e {

namespace {

// Writes steps of a quarter of full scale, step_frames long, every
// period_frames, from its realtime callback, and logs when each began.
struct Reference {
    static constexpr int16_t level = 8192;
    static constexpr uint32_t step_frames = 960, period_frames = 4800;
    uint64_t position = 0;
    std::vector<int64_t> step_at_ns; // the graph's time of the step's first frame
    int rate = 0;

    static void on_process(void *data, pw_stream *stream)
    {
        auto *r = static_cast<Reference *>(data);
        zulo::test::play_cycle(stream, [&](int16_t *out, uint32_t frames) {
            pw_time t{};
            pw_stream_get_time_n(stream, &t, sizeof t);
            for (uint32_t i = 0; i < frames; i++) {
                const uint64_t at = (r->position + i) % period_frames;
                if (at == 0 && r->position + i > 0 && r->step_at_ns.size() < r->step_at_ns.capacity())
                    r->step_at_ns.push_back(t.now + int64_t(i) * 1000000000 / r->rate);
                out[2 * i] = out[2 * i + 1] = at < step_frames && r->position + i > 0 ? level : 0;
            }
            r->position += frames;
        });
    }
};

} // namespace

SinkTap::SinkTap(int rate, double seconds) : rate_(rate)
{
    cycles_.reserve(size_t(seconds * rate / 16 + 256));
    left_.reserve(size_t(seconds * rate + 8192));
    error_ = client_.error();
    if (!error_.empty())
        return;
    capture_ = std::make_unique<zulo::test::SinkStream>(client_, stream_spec("zulo-tap", true), on_capture, this);
    if (!capture_->wait_streaming())
        error_ = "the sink's capture did not start streaming";
}

zulo::test::SinkStreamSpec SinkTap::stream_spec(const char *name, bool capture) const
{
    return {name, zulo::test::PwSession::kSinkName, capture, uint32_t(rate_), 64};
}

void SinkTap::on_capture(void *data, pw_stream *stream)
{
    auto *tap = static_cast<SinkTap *>(data);
    // Every buffer waiting: on a loaded machine this callback may come a
    // cycle or more late, and the buffers before the last one are as many
    // cycles older than this cycle's time.
    pw_buffer *ready[8];
    uint32_t n = 0;
    while (n < 8 && (ready[n] = pw_stream_dequeue_buffer(stream)))
        n++;
    if (n == 0)
        return;
    tap->gate_.enter();
    pw_time t{};
    pw_stream_get_time_n(stream, &t, sizeof t);
    for (uint32_t b = 0; b < n; b++) {
        const spa_data &d = ready[b]->buffer->datas[0];
        const uint32_t frames = d.chunk->size / (2 * sizeof(float));
        if (!tap->gate_.recording() || tap->cycles_.size() >= tap->cycles_.capacity() ||
            tap->left_.size() + frames > tap->left_.capacity())
            continue;
        const auto *s = reinterpret_cast<const float *>(static_cast<const uint8_t *>(d.data) + d.chunk->offset);
        const int64_t older = int64_t(n - 1 - b) * frames * 1000000000 / tap->rate_;
        tap->cycles_.push_back({t.now - older, frames, tap->left_.size()});
        for (uint32_t i = 0; i < frames; i++)
            tap->left_.push_back(s[2 * i]);
    }
    tap->gate_.leave();
    for (uint32_t b = 0; b < n; b++)
        pw_stream_queue_buffer(stream, ready[b]);
}

void SinkTap::start_recording()
{
    stop_recording();
    cycles_.clear();
    left_.clear();
    gate_.open();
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
    {
        const zulo::test::SinkStream stream(client_, stream_spec("zulo-tap-reference", false), Reference::on_process,
                                            &ref);
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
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
    capture_delay_ns_ = zulo::test::median(delays);
    return true;
}

} // namespace e2e
