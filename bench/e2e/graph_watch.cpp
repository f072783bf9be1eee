// SPDX-License-Identifier: MIT
#include "graph_watch.h"

#include "arrival.h"
#include "markers.h"
#include "median.h"
#include "signal.h"

#include <chrono>
#include <thread>

namespace {

// Records what reaches the sink and measures how late it gets there. While the gate is open, the
// capture's realtime callback appends one entry per cycle, plus that cycle's frames, to logs
// reserved up front; profiler records add up separately on the thread loop, under the client's
// lock. Calibration plays a reference stream into the same sink and matches its log with the
// capture's, which gives the capture's own delay and the smallest hand-off latency. Read the logs
// only after the recording has stopped, since the callback writes them without that lock.
int64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

} // namespace

// A playback stream that writes the signal in its realtime callback: the
// earliest a frame can be handed over for a cycle.
struct GraphWatch::Reference {
    // One cycle's hand-over: the index of its first frame, the clock just after its frames were
    // written, and the graph's time of the cycle.
    struct Entry {
        int64_t first, t_write, now;
    };
    bool markers = false;
    int64_t next = 0;
    std::vector<Entry> log;

    static void on_process(void *data, pw_stream *stream)
    {
        auto *r = static_cast<Reference *>(data);
        zulo::test::play_cycle(stream, [&](int16_t *out, uint32_t frames) {
            for (uint32_t i = 0; i < frames; i++)
                (r->markers ? marker_signal::encode : test_signal::encode)(r->next + i, out + 2 * i);
            pw_time t{};
            pw_stream_get_time_n(stream, &t, sizeof t);
            // A full log drops the entry, as growing it would allocate on the realtime thread. The
            // position below still advances, so later entries keep their true index.
            if (r->log.size() < r->log.capacity())
                r->log.push_back({r->next, now_ns(), t.now});
            r->next += frames;
        });
    }
};

GraphWatch::GraphWatch(const std::string &sink, int32_t fpc, int64_t max_frames, bool markers)
    : sink_(sink), fpc_(fpc), markers_(markers)
{
    // Room for cycles averaging 16 frames or more: 48000 frames give 3000 + 1024 entries.
    // on_capture treats these capacities as hard limits, so the reserves must come before the
    // capture stream exists.
    cycles_.reserve(size_t(max_frames / 16 + 1024));
    if (markers)
        levels_.reserve(size_t(max_frames));
    else
        frames_.reserve(size_t(max_frames));
    error_ = client_.error();
    // Leaves the profiler and the capture null, so callers must check error() first.
    if (!error_.empty())
        return;
    profiler_ = std::make_unique<zulo::test::ProfilerReader>(
        client_, [this](const zulo::test::ProfilerRecord &r) { on_profile(r); });
    capture_ = std::make_unique<zulo::test::SinkStream>(client_, stream_spec(capture_name, true), on_capture, this);
    if (!capture_->connected() || !capture_->wait_streaming())
        error_ = "the capture of " + sink_ + " did not start streaming";
}

zulo::test::SinkStreamSpec GraphWatch::stream_spec(const char *name, bool capture) const
{
    return {name, sink_, capture, uint32_t(test_signal::rate), fpc_};
}

// Realtime thread: every frame of the cycle, decoded, with the cycle's time.
void GraphWatch::on_capture(void *data, pw_stream *stream)
{
    auto *w = static_cast<GraphWatch *>(data);
    pw_buffer *b = pw_stream_dequeue_buffer(stream);
    if (!b)
        return;
    w->gate_.enter();
    if (w->gate_.recording()) {
        pw_time t{};
        pw_stream_get_time_n(stream, &t, sizeof t);
        const spa_data &d = b->buffer->datas[0];
        // Two float channels make 8 bytes a frame: a chunk of 512 bytes holds 64 frames.
        const uint32_t frames = d.chunk->size / (2 * sizeof(float));
        const auto *s = reinterpret_cast<const float *>(static_cast<const uint8_t *>(d.data) + d.chunk->offset);
        // A cycle is logged whole or not at all, so an entry's range never runs past the end of
        // the frame log.
        if (w->markers_ && w->cycles_.size() < w->cycles_.capacity() &&
            w->levels_.size() + frames <= w->levels_.capacity()) {
            // Pushed before its samples, while the log's size is still the index of the cycle's
            // first frame.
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
    w->gate_.leave();
    pw_stream_queue_buffer(stream, b);
}

// Thread loop: the driver's xrun count and each node's times.
void GraphWatch::on_profile(const zulo::test::ProfilerRecord &r)
{
    if (r.has_info) {
        driver_xruns_ = r.xruns;
        // With no count known when the window opened, the first one reported becomes the baseline:
        // reports of 7, then 9, count as 2 xruns, not 9.
        if (window_start_xruns_ < 0)
            window_start_xruns_ = r.xruns;
        window_.seen = true;
    }
    if (r.has_driver) {
        window_.cycles++;
        for (const zulo::test::ProfilerBlock &b : r.followers)
            if (!b.finished()) {
                // One late follower is enough; the break keeps a cycle with several from counting
                // more than once.
                window_.late_cycles++;
                break;
            }
        // Cycles with missing or disordered times are left out of both sums, so the two cover the
        // same cycles.
        if (r.cycle_ns > 0 && r.driver.finish >= r.driver.awake && r.driver.awake > 0) {
            window_.driver_busy_ns += r.driver.finish - r.driver.awake;
            window_.cycle_ns += r.cycle_ns;
        }
    }
    for (const zulo::test::ProfilerBlock &b : r.followers) {
        // Nodes that share a name share one entry, so its cycles can exceed the driver's.
        NodeTimes &n = window_.nodes[b.name ? b.name : "?"];
        n.cycles++;
        if (!b.finished()) {
            n.not_finished++;
        } else if (b.signal > 0 && b.awake >= b.signal && b.finish >= b.awake) {
            n.busy_ns.push_back(b.finish - b.awake);
            n.wake_ns.push_back(b.awake - b.signal);
        }
    }
}

void GraphWatch::start_recording()
{
    // The gate closes before the logs are cleared and opens only once everything is reset, so the
    // callback does not append halfway. Clearing keeps the reserved capacity.
    stop_recording();
    cycles_.clear();
    frames_.clear();
    levels_.clear();
    dropped_ = 0;
    {
        const zulo::test::PwClient::Lock lock(client_);
        window_ = ProfilerWindow{};
        window_start_xruns_ = driver_xruns_;
    }
    gate_.open();
}

ProfilerWindow GraphWatch::profiler_window()
{
    const zulo::test::PwClient::Lock lock(client_);
    // A copy taken under the lock, so it stays consistent while records keep coming. Its xrun
    // count stays 0 if the driver's was never reported.
    ProfilerWindow w = window_;
    if (window_start_xruns_ >= 0)
        w.driver_xruns = driver_xruns_ - window_start_xruns_;
    return w;
}

Calibration GraphWatch::calibrate(double seconds)
{
    Calibration cal;
    Reference ref;
    ref.markers = markers_;
    ref.log.reserve(size_t(seconds * test_signal::rate / 16 + 64));
    start_recording();

    {
        // The stream lives only in this block: it is gone before ref.log is read, and ref outlives
        // it.
        const zulo::test::SinkStream stream(client_, stream_spec(reference_name, false), Reference::on_process, &ref);
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
    // Gives the last frames played time to come through the capture before the gate closes.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop_recording();

    if (markers_) {
        // The same from the markers: the delay from the cycle that played a
        // marker to the capture cycle it came in, then the floor per marker.
        // The markers' arrivals choose their blocks with no delay assumed;
        // markers lie further apart than the delay, so the choice holds.
        std::vector<Handover> handovers;
        // One hand-over per log entry, in the same order, so a marker's handover number also
        // indexes ref.log.
        for (const Reference::Entry &e : ref.log)
            handovers.push_back({e.first, e.t_write});
        std::vector<int64_t> delays;
        for (const MarkerLatency &m : marker_latencies(cycles_, levels_, 0, handovers))
            delays.push_back(m.capture_cycle_ns - ref.log[m.handover].now);
        // Too few matches for a usable median: the result goes back with ok false.
        if (delays.size() < 5)
            return cal;
        cal.capture_delay_ns = zulo::test::median(delays);
        for (const MarkerLatency &m : marker_latencies(cycles_, levels_, cal.capture_delay_ns, handovers))
            cal.floor_ns.push_back(m.latency_ns);
        cal.ok = true;
        return cal;
    }
    const ArrivalIndex arrivals(cycles_, frames_);
    std::vector<int64_t> delays;
    // Only the first frame of each played cycle is looked up; cycles whose first frame never
    // arrived are skipped.
    for (const Reference::Entry &e : ref.log) {
        const ArrivalIndex::Place *at = arrivals.find(e.first);
        if (at)
            delays.push_back(cycles_[at->cycle].now_ns - e.now);
    }
    if (delays.size() < 10)
        return cal;
    // The median keeps a few stray cycles from shifting the delay that every floor value below
    // depends on.
    cal.capture_delay_ns = zulo::test::median(delays);
    // With a capture cycle at 12.0 ms, a delay of 2.0 ms, a 5.0 ms period and offset 0, the frame
    // arrives at 15.0 ms; written at 10.1 ms, it gives a floor of 4.9 ms.
    for (const Reference::Entry &e : ref.log)
        if (const ArrivalIndex::Place *at = arrivals.find(e.first))
            cal.floor_ns.push_back(arrival_ns(cycles_[at->cycle], at->offset, cal.capture_delay_ns) - e.t_write);
    cal.ok = true;
    return cal;
}
