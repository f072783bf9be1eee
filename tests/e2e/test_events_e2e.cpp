// SPDX-License-Identifier: MIT
// Events on a real server: a healthy play brings the stream's news and no
// warning; a destroyed node, a restarted server, a refusal and a host that
// misses its turns each come as their events, in order, the realtime ones
// counted at most once a kind per 100 ms. And the drain: it returns when
// the sink has heard the last frame released, or with what is left at a
// short timeout.
#include "e2e_session.h"
#include "event_recorder.h"
#include "paced_host.h"
#include "sink_tap.h"

#include <zuloton-pw/zuloton-pw.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

using e2e::stats_of;

namespace {

constexpr int kRate = 44100;

using e2e::EventRecorder;
using e2e::SeenEvent;
using zulo::test::monotonic_ns;

class EventsE2e : public e2e::EventsClientTest {
protected:
    zulopw_client *start_with_events(const char *profile)
    {
        return EventsClientTest::start_with_events(profile, "zulo-e2e-events");
    }
};

std::vector<int16_t> ramp(size_t frames)
{
    std::vector<int16_t> pattern(frames * 2);
    for (size_t i = 0; i < frames; i++)
        pattern[2 * i] = pattern[2 * i + 1] = int16_t(i % 30000 + 1);
    return pattern;
}

// A host that keeps a reserve, playing on a 1024-frame graph: the stream streams, and
// nothing a listener could hear is reported.
TEST_F(EventsE2e, HealthyPlayReportsNoWarning)
{
    e2e::use_quantum(1024);
    // A busy machine may keep the host from its reserve for longer than 20
    // ms (any client's glitch): a play with a warning is tried again, twice.
    std::string warnings;
    for (int attempt = 0; attempt < 3; attempt++) {
        zulopw_client *c = start_with_events("notif_callback");
        ASSERT_NE(c, nullptr);
        ASSERT_TRUE(e2e::wait_streaming(c));
        const std::vector<int16_t> pattern = ramp(kRate * 3 / 2);
        // Before the host's first release and after its last the cycles
        // find nothing pending: no fault of the play's.
        const int64_t play_start = monotonic_ns() + 50 * 1000000LL;
        const e2e::HostRun run = e2e::play(c, e2e::Pacing::Clock, pattern, nullptr, e2e::Sizing::NextCycle);
        const int64_t play_end = monotonic_ns();
        EXPECT_FALSE(run.refused);
        zulopw_stop(c);
        e2e::sleep_s(0.3); // a realtime condition's count would come within a window
        EXPECT_GE(recorder.find(ZULOPW_EVENT_STREAMING), 0) << recorder.summary();
        warnings.clear();
        for (const SeenEvent &e : recorder.taken())
            if (e.severity != ZULOPW_SEVERITY_INFO && e.time_ns >= play_start && e.time_ns <= play_end)
                warnings += "kind " + std::to_string(int(e.kind)) + " x" + std::to_string(e.count) + "; ";
        zulopw_destroy(c);
        client_ = nullptr;
        recorder.clear();
        if (warnings.empty())
            break;
        printf("[events] healthy play %d warned: %s\n", attempt + 1, warnings.c_str());
    }
    EXPECT_EQ(warnings, "");
}

// The node destroyed under a playing stream: it falls, is rebuilt, and the
// reconnection tells the gap; the server killed and restarted: the fall says
// the server went away.
TEST_F(EventsE2e, FallsAndReconnectionsInOrder)
{
    zulopw_client *c = start_with_events("notif_callback");
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(e2e::wait_streaming(c));
    ASSERT_TRUE(recorder.wait_for(ZULOPW_EVENT_STREAMING, 2));

    const int64_t destroyed_at = monotonic_ns();
    e2e::session().destroy_node(zulopw_get_node_id(c));
    ASSERT_TRUE(recorder.wait_for(ZULOPW_EVENT_RECONNECTED, 10)) << recorder.summary();
    const int fell = recorder.find(ZULOPW_EVENT_FALLEN);
    const int back = recorder.find(ZULOPW_EVENT_RECONNECTED);
    ASSERT_GE(fell, 0) << recorder.summary();
    EXPECT_LT(fell, back);
    std::vector<SeenEvent> events = recorder.taken();
    EXPECT_EQ(events[size_t(fell)].value, 0) << "the server stayed";
    EXPECT_EQ(events[size_t(fell)].severity, ZULOPW_SEVERITY_ERROR);
    EXPECT_FALSE(events[size_t(fell)].text.empty());
    EXPECT_GT(events[size_t(back)].value, 0);
    EXPECT_LT(events[size_t(back)].value, (monotonic_ns() - destroyed_at) / 1000000 + 1);
    EXPECT_GE(recorder.find(ZULOPW_EVENT_STREAMING, fell), 0) << "the rebuilt stream streams";
    printf("[events] node destroyed: fall after %.1f ms, reconnected %lld ms after the fall\n",
           double(events[size_t(fell)].delivered_ns - destroyed_at) / 1e6, (long long)events[size_t(back)].value);

    const int from = int(recorder.taken().size());
    e2e::session().kill_server();
    e2e::session().restart_server();
    ASSERT_TRUE(recorder.wait_for(ZULOPW_EVENT_RECONNECTED, 15, from)) << recorder.summary();
    const int lost = recorder.find(ZULOPW_EVENT_FALLEN, from);
    ASSERT_GE(lost, 0);
    EXPECT_LT(lost, recorder.find(ZULOPW_EVENT_RECONNECTED, from));
    EXPECT_EQ(recorder.taken()[size_t(lost)].value, 1) << "the server went away";
}

// A stream the session manager will not link (a video stream) is refused,
// with PipeWire's reason.
TEST_F(EventsE2e, RefusalNamesTheReason)
{
    ASSERT_EQ(zulo_config_set_stream_property("media.type", "Video"), 0);
    use_profile("notif_callback");
    zulopw_client *c = create("zulo-e2e-events");
    ASSERT_NE(c, nullptr);
    zulopw_set_reconnect(c, 0);
    ASSERT_EQ(zulopw_set_event_handler(c, EventRecorder::handler, &recorder), 0);
    zulopw_start(c);
    ASSERT_TRUE(recorder.wait_for(ZULOPW_EVENT_REFUSED, 5)) << recorder.summary();
    const SeenEvent refused = recorder.taken()[size_t(recorder.find(ZULOPW_EVENT_REFUSED))];
    EXPECT_EQ(refused.severity, ZULOPW_SEVERITY_ERROR);
    EXPECT_FALSE(refused.text.empty());
    EXPECT_LT(recorder.find(ZULOPW_EVENT_STREAMING), 0);
    printf("[events] refused: %s\n", refused.text.c_str());
}

// A lock-step client whose host never comes: every cycle's wait is in vain.
// The events count every one of them, at most one per 100 ms.
TEST_F(EventsE2e, LateHostCountedOnceAWindow)
{
    zulopw_client *c = start_with_events("notif_spice");
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(e2e::wait_streaming(c));
    e2e::sleep_s(0.8);
    zulopw_stop(c);
    e2e::sleep_s(0.3); // the last window's count
    const uint64_t late = stats_of(c).host_late;
    ASSERT_GT(late, 0u);
    uint64_t counted = 0;
    int64_t previous = 0;
    for (const SeenEvent &e : recorder.taken()) {
        if (e.kind != ZULOPW_EVENT_HOST_LATE)
            continue;
        EXPECT_EQ(e.severity, ZULOPW_SEVERITY_WARNING);
        if (previous)
            EXPECT_GE(e.delivered_ns - previous, 90 * 1000000LL);
        previous = e.delivered_ns;
        counted += e.count;
    }
    EXPECT_EQ(counted, late);
}

// A level that starts 0.3 s into a play and lasts 0.2 s, released at once:
// the drain returns when the sink hears the level's end (its step, found in
// the capture, plus its length), within a cycle of the 1024-frame graph.
TEST_F(EventsE2e, DrainReturnsWhenTheLastFrameIsHeard)
{
    e2e::session().set_graph(kRate, 1024);
    e2e::sleep_s(0.3);
    e2e::SinkTap tap(kRate, 6);
    ASSERT_EQ(tap.error(), "");
    ASSERT_TRUE(tap.calibrate()) << "no reference step reached the sink";
    zulopw_client *c = start_with_events("notif_callback");
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(e2e::wait_streaming(c));
    EXPECT_EQ(zulopw_drain(c, -1), -EINVAL);
    EXPECT_EQ(zulopw_drain(c, 100), 0) << "nothing released: nothing to wait for";
    tap.start_recording();
    e2e::sleep_s(0.2);

    const int32_t quiet = kRate * 3 / 10, level = kRate / 5;
    auto *out = static_cast<int16_t *>(zulopw_get_buffer(c));
    ASSERT_NE(out, nullptr);
    for (int32_t i = 0; i < quiet + level; i++)
        out[2 * i] = out[2 * i + 1] = i < quiet ? 0 : 16000;
    ASSERT_EQ(zulopw_release_buffer(c, quiet + level), 0);
    EXPECT_GT(zulopw_drain(c, 0), quiet) << "a look only: all of it still to hear";
    EXPECT_EQ(zulopw_drain(c, 5000), 0);
    const int64_t returned_ns = monotonic_ns();
    e2e::sleep_s(0.2);
    tap.stop_recording();
    const std::vector<int64_t> heard = tap.heard_edges(0.25f);
    ASSERT_FALSE(heard.empty()) << "the level never reached the sink";
    const int64_t last_heard_ns = heard.front() + int64_t(level) * 1000000000 / kRate;
    const double late_ms = double(returned_ns - last_heard_ns) / 1e6;
    printf("[drain] returned %.1f ms after the last frame was heard\n", late_ms);
    // The timing sits up to a cycle early on the null sink, which does not
    // report its own period (a device plays a cycle from its end on); a step
    // found between two samples and the drain's look every 2 ms add a few ms.
    const double cycle_ms = 1024.0 * 1000 / kRate;
    EXPECT_GE(late_ms, -cycle_ms - 3) << "returned before the sink heard the end";
    EXPECT_LE(late_ms, cycle_ms + 5) << "returned long after";
    EXPECT_GE(recorder.find(ZULOPW_EVENT_DRAINED), 0);

    // At a short timeout: what is left.
    out = static_cast<int16_t *>(zulopw_get_buffer(c));
    ASSERT_NE(out, nullptr);
    std::fill(out, out + 2 * kRate / 2, int16_t(100));
    ASSERT_EQ(zulopw_release_buffer(c, kRate / 2), 0);
    const int32_t left = zulopw_drain(c, 5);
    EXPECT_GT(left, kRate * 4 / 10);
    EXPECT_LE(left, kRate / 2 + 4096) << "the released frames and what the graph holds at most";
    EXPECT_EQ(zulopw_drain(c, 2000), 0);
}

} // namespace
