// SPDX-License-Identifier: MIT
// The sinks, a move while playing, and the volume, on a real server with
// WirePlumber and two null sinks: the list and its events follow a sink
// added, a new default and a sink removed; zulopw_set_target moves a
// playing stream, whose pattern goes on in order at the other sink's
// capture (figures beside pw-play moved the desktop's way, by the
// target.object metadata); the volume set from code shows in the node's
// channelVolumes and in the captured level, and one set from outside
// (wpctl) comes as an event.
#include "e2e_session.h"
#include "event_recorder.h"
#include "sink_stream.h"
#include "wav.h"

#include <zuloton-pw/zuloton-pw.h>

#include <gtest/gtest.h>
#include <yyjson.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using e2e::stats_of;

namespace {

constexpr int kRate = 44100;
constexpr const char *kMain = zulo::test::PwSession::kSinkName;
constexpr const char *kSecond = "zulo-second-sink";

std::string command_output(const std::string &command)
{
    std::string out;
    if (FILE *p = popen(command.c_str(), "r")) {
        char chunk[4096];
        for (size_t n; (n = fread(chunk, 1, sizeof chunk, p)) > 0;)
            out.append(chunk, n);
        pclose(p);
    }
    return out;
}

using e2e::EventRecorder;
using zulo::test::monotonic_ns;

struct Listed {
    std::vector<zulopw_sink> sinks;
    std::vector<std::string> names;
    static void each(const zulopw_sink *s, void *data)
    {
        auto *self = static_cast<Listed *>(data);
        self->sinks.push_back(*s);
        self->names.emplace_back(s->name);
    }
    int find(const std::string &name) const
    {
        for (size_t i = 0; i < names.size(); i++)
            if (names[i] == name)
                return int(i);
        return -1;
    }
};

Listed list_sinks()
{
    Listed l;
    EXPECT_GE(zulopw_list_sinks(Listed::each, &l), 0);
    return l;
}

uint32_t sink_id(const std::string &name)
{
    const Listed l = list_sinks();
    const int i = l.find(name);
    return i < 0 ? 0 : l.sinks[size_t(i)].id;
}

void ensure_second_sink()
{
    if (sink_id(kSecond) == 0)
        e2e::session().add_sink(kSecond);
}

// The node's channelVolumes as pw-dump shows them.
std::vector<float> channel_volumes(uint32_t node)
{
    const std::string json = command_output("timeout 5 pw-dump " + std::to_string(node) + " 2>/dev/null");
    std::vector<float> volumes;
    yyjson_doc *doc = yyjson_read(json.data(), json.size(), 0);
    yyjson_val *obj;
    yyjson_arr_iter it = yyjson_arr_iter_with(yyjson_doc_get_root(doc));
    while ((obj = yyjson_arr_iter_next(&it))) {
        yyjson_val *props = yyjson_ptr_get(obj, "/info/params/Props"), *p, *v;
        yyjson_arr_iter pit = yyjson_arr_iter_with(props);
        while ((p = yyjson_arr_iter_next(&pit)) && volumes.empty()) {
            yyjson_arr_iter vit = yyjson_arr_iter_with(yyjson_obj_get(p, "channelVolumes"));
            while ((v = yyjson_arr_iter_next(&vit)))
                volumes.push_back(float(yyjson_get_num(v)));
        }
    }
    yyjson_doc_free(doc);
    return volumes;
}

// A capture of one sink: every cycle's time and its left channel as the
// pattern's index (the session's 44100 Hz graph carries S16 exactly).
class Capture {
public:
    explicit Capture(const char *sink)
    {
        samples_.reserve(size_t(kRate) * 30);
        cycles_.reserve(30000);
        stream_ = std::make_unique<zulo::test::SinkStream>(
            client_, zulo::test::SinkStreamSpec{"zulo-e2e-devices-capture", sink, true, kRate, 64}, on_process,
            this);
    }
    bool ready() const { return stream_->connected() && stream_->wait_streaming(); }
    struct Cycle {
        int64_t at_ns;
        size_t first; // index into samples
    };
    // A copy, taken under the thread loop's lock.
    void snapshot(std::vector<int16_t> &samples, std::vector<Cycle> &cycles)
    {
        zulo::test::PwClient::Lock hold(client_);
        samples = samples_;
        cycles = cycles_;
    }

private:
    static void on_process(void *data, pw_stream *stream)
    {
        auto *self = static_cast<Capture *>(data);
        pw_buffer *b = pw_stream_dequeue_buffer(stream);
        if (!b)
            return;
        const spa_data &d = b->buffer->datas[0];
        if (d.data && d.chunk->size && self->samples_.size() + d.chunk->size / 8 <= self->samples_.capacity() &&
            self->cycles_.size() < self->cycles_.capacity()) {
            const auto *f = reinterpret_cast<const float *>(static_cast<const uint8_t *>(d.data) + d.chunk->offset);
            self->cycles_.push_back({monotonic_ns(), self->samples_.size()});
            for (uint32_t i = 0; i < d.chunk->size / 8; i++)
                self->samples_.push_back(int16_t(std::lround(f[2 * i] * 32768.0f)));
        }
        pw_stream_queue_buffer(stream, b);
    }
    zulo::test::PwClient client_{"zulo-e2e-capture", true};
    std::vector<int16_t> samples_;
    std::vector<Cycle> cycles_;
    std::unique_ptr<zulo::test::SinkStream> stream_;
};

// A ramp host under notif_callback: index i % 32767 + 1 on both channels,
// kept some 20 ms ahead by the clock.
class RampHost {
public:
    explicit RampHost(zulopw_client *c) : c_(c) {}
    void feed_until(int64_t end_ns)
    {
        while (monotonic_ns() < end_ns) {
            const int32_t demand = zulopw_next_cycle_frames(c_);
            if (zulopw_pending_frames(c_) > 2 * demand + kRate / 50) {
                e2e::sleep_s(0.001);
                continue;
            }
            auto *out = static_cast<int16_t *>(zulopw_get_buffer(c_));
            if (!out)
                return;
            for (int32_t i = 0; i < demand; i++)
                out[2 * i] = out[2 * i + 1] = int16_t((sent_ + uint64_t(i)) % 32767 + 1);
            zulopw_release_buffer(c_, demand);
            sent_ += uint64_t(demand);
        }
    }

private:
    zulopw_client *c_;
    uint64_t sent_ = 0;
};

// One move, read from the two captures: when the new sink heard the
// pattern first, and how many of its indices neither sink heard.
struct Move {
    double first_frame_ms = -1; // from the call to the first cycle at the new sink that holds the pattern
    int64_t lost = -1;          // indices heard at neither sink
    bool in_order = false;      // the new sink's pattern goes on by one each frame
    std::string disorder;       // where it did not
};

Move read_move(Capture &from, Capture &to, int64_t moved_at_ns, int64_t until_ns)
{
    std::vector<int16_t> a, b;
    std::vector<Capture::Cycle> ca, cb;
    from.snapshot(a, ca);
    to.snapshot(b, cb);
    Move m;
    // The new sink: its first cycle after the call with the pattern.
    size_t first = b.size();
    for (const Capture::Cycle &c : cb) {
        if (c.at_ns < moved_at_ns || c.at_ns > until_ns)
            continue;
        for (size_t i = c.first; i < b.size(); i++)
            if (b[i] != 0) {
                first = i;
                m.first_frame_ms = double(c.at_ns - moved_at_ns) / 1e6;
                break;
            }
        if (first < b.size())
            break;
    }
    if (first >= b.size())
        return m;
    // The old sink's last index before the move took effect.
    int16_t last = 0;
    for (const Capture::Cycle &c : ca)
        if (c.at_ns >= moved_at_ns - 200 * 1000000LL && c.at_ns <= until_ns)
            for (size_t i = c.first; i < a.size() && (&c == &ca.back() || i < (&c)[1].first); i++)
                if (a[i] != 0)
                    last = a[i];
    m.lost = last ? (int64_t(b[first]) - last - 1 + 32767) % 32767 : -1;
    // In order from there: each frame the one after the last heard (a
    // silent gap of a glitch may come between, no step back or aside).
    m.in_order = true;
    int16_t previous = b[first];
    for (size_t i = first + 1; i < b.size() && i < first + size_t(kRate) / 5; i++) {
        if (b[i] == 0)
            continue;
        if (b[i] != int16_t(previous % 32767 + 1)) {
            m.in_order = false;
            m.disorder = "frame " + std::to_string(i - first) + ": " + std::to_string(b[i]) + " after " +
                         std::to_string(previous);
            break;
        }
        previous = b[i];
    }
    return m;
}

class DevicesE2e : public e2e::EventsClientTest {
protected:
    zulopw_client *start_with_events()
    {
        return EventsClientTest::start_with_events("notif_callback", "zulo-e2e-devices");
    }
};

// Moves of a playing stream between the two sinks: each goes on in order at
// the other sink; beside pw-play moved through the target.object metadata,
// as a desktop moves a stream. ZULO_MOVE_ROUNDS sets the moves (3 in CI).
TEST_F(DevicesE2e, SetTargetMovesAPlayingStream)
{
    ensure_second_sink();
    const char *rounds_env = getenv("ZULO_MOVE_ROUNDS");
    const int rounds = rounds_env ? std::max(1, atoi(rounds_env)) : 3;
    Capture main_capture(kMain), second_capture(kSecond);
    ASSERT_TRUE(main_capture.ready());
    ASSERT_TRUE(second_capture.ready());

    zulopw_client *c = start_with_events();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(e2e::wait_streaming(c));
    EXPECT_EQ(zulopw_set_target(c, "no-such-sink"), -ENOENT);
    RampHost host(c);
    host.feed_until(monotonic_ns() + 400 * 1000000LL);

    std::vector<double> ours_ms, ours_lost;
    for (int i = 0; i < rounds; i++) {
        const bool to_second = i % 2 == 0;
        const size_t from = recorder.size();
        const int64_t at = monotonic_ns();
        ASSERT_EQ(zulopw_set_target(c, to_second ? kSecond : kMain), 0);
        host.feed_until(at + 400 * 1000000LL);
        const Move m = read_move(to_second ? main_capture : second_capture, to_second ? second_capture : main_capture,
                                 at, monotonic_ns());
        EXPECT_GE(m.first_frame_ms, 0) << "round " << i << ": the new sink never heard the pattern";
        EXPECT_TRUE(m.in_order) << "round " << i << ": " << m.disorder;
        EXPECT_GE(recorder.when(ZULOPW_EVENT_STREAM_MOVED, to_second ? kSecond : kMain, from), 0) << "round " << i;
        ours_ms.push_back(m.first_frame_ms);
        ours_lost.push_back(double(m.lost));
    }
    // A missing name changes nothing: still at the last target.
    const char *last = rounds % 2 ? kSecond : kMain;
    Capture &at_last = rounds % 2 ? second_capture : main_capture;
    Capture &other = rounds % 2 ? main_capture : second_capture;
    EXPECT_EQ(zulopw_set_target(c, "no-such-sink"), -ENOENT);
    EXPECT_EQ(stats_of(c).reconnects, 0u);
    // The move survives a rebuild: the new node plays at the target too.
    e2e::session().destroy_node(zulopw_get_node_id(c));
    ASSERT_TRUE(e2e::wait_until([&] { return stats_of(c).reconnects == 1; }, 5));
    host.feed_until(monotonic_ns() + 100 * 1000000LL);
    int64_t rebuilt_at = monotonic_ns();
    host.feed_until(rebuilt_at + 300 * 1000000LL);
    auto heard_since = [](Capture &capture, int64_t since) {
        std::vector<int16_t> s;
        std::vector<Capture::Cycle> cycles;
        capture.snapshot(s, cycles);
        size_t n = 0;
        for (const Capture::Cycle &cy : cycles)
            if (cy.at_ns >= since)
                n += size_t(std::count_if(s.begin() + ptrdiff_t(cy.first),
                                          s.begin() + ptrdiff_t(std::min(cy.first + 64, s.size())),
                                          [](int16_t v) { return v != 0; }));
        return n;
    };
    EXPECT_GT(heard_since(at_last, rebuilt_at), size_t(kRate / 10)) << "the rebuilt stream plays at " << last;
    EXPECT_EQ(heard_since(other, rebuilt_at), 0u);
    // Null: back to following the default.
    if (at_last.ready() && &at_last == &second_capture) {
        ASSERT_EQ(zulopw_set_target(c, nullptr), 0);
        host.feed_until(monotonic_ns() + 200 * 1000000LL);
        rebuilt_at = monotonic_ns();
        host.feed_until(rebuilt_at + 200 * 1000000LL);
        EXPECT_GT(heard_since(main_capture, rebuilt_at), size_t(kRate / 20)) << "back at the default";
    }
    zulopw_destroy(c);
    client_ = nullptr;

    // pw-play of a ramp, moved the desktop's way.
    const std::string wav = e2e::file_path("devices-ramp.wav");
    {
        const int seconds = 1 + rounds;
        zulo::test::Wav ramp{kRate, 2, std::vector<int16_t>(size_t(kRate) * seconds * 2)};
        for (size_t i = 0; i < ramp.samples.size() / 2; i++)
            ramp.samples[2 * i] = ramp.samples[2 * i + 1] = int16_t(i % 32767 + 1);
        zulo::test::write_wav(wav, ramp);
    }
    // Started here and ended by us once moved: pw-play at its file's end
    // may wait for a drain that does not come.
    const pid_t player = fork();
    if (player == 0) {
        execlp("pw-play", "pw-play", "--target", kMain, "--latency", "64", wav.c_str(), (char *)nullptr);
        _exit(127);
    }
    uint32_t node = 0;
    e2e::wait_until(
        [&] {
            const e2e::Graph g = e2e::dump_graph();
            const e2e::Graph::Node *n = g.node_where("application.name", "pw-play");
            node = n ? n->id : 0;
            return node != 0;
        },
        3);
    std::vector<double> peer_ms, peer_lost;
    if (node) {
        e2e::sleep_s(0.4);
        for (int i = 0; i < rounds; i++) {
            const bool to_second = i % 2 == 0;
            const int64_t at = monotonic_ns();
            system(("pw-metadata " + std::to_string(node) + " target.object " + (to_second ? kSecond : kMain) +
                    " >/dev/null")
                       .c_str());
            e2e::sleep_s(0.4);
            const Move m = read_move(to_second ? main_capture : second_capture,
                                     to_second ? second_capture : main_capture, at, monotonic_ns());
            peer_ms.push_back(m.first_frame_ms);
            peer_lost.push_back(double(m.lost));
        }
    }
    if (player > 0) {
        kill(player, SIGTERM);
        waitpid(player, nullptr, 0);
    }
    auto figures = [](std::vector<double> v) {
        if (v.empty())
            return std::string("none");
        std::sort(v.begin(), v.end());
        char s[96];
        snprintf(s, sizeof s, "median %.1f, worst %.1f", v[v.size() / 2], v.back());
        return std::string(s);
    };
    printf("[devices] %d moves: zulopw_set_target to the first frame at the new sink: %s ms; frames lost: %s\n",
           rounds, figures(ours_ms).c_str(), figures(ours_lost).c_str());
    printf("[devices] %d moves: pw-play by target.object: first frame %s ms; frames lost: %s\n", rounds,
           figures(peer_ms).c_str(), figures(peer_lost).c_str());
}

TEST_F(DevicesE2e, VolumeByCodeAndFromOutside)
{
    // The session manager keeps a stream's volume for its role and gives it
    // to the next stream of that role (as a desktop does): a role of this
    // test's own keeps its volumes from every other play of the session.
    ASSERT_EQ(zulo_config_set_stream_property("media.role", "zulo-volume-test"), 0);
    zulopw_client *c = start_with_events();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(zulopw_get_volume(c), 1.0f);
    EXPECT_EQ(zulopw_set_volume(c, 1.5f), -EINVAL);
    EXPECT_EQ(zulopw_set_volume(c, std::nanf("")), -EINVAL);
    const float two[] = {0.5f, 0.5f};
    EXPECT_EQ(zulopw_set_channel_volumes(c, two, 1), -EINVAL);
    EXPECT_EQ(zulopw_get_volume(nullptr), -1.0f);
    ASSERT_TRUE(e2e::wait_streaming(c));
    const uint32_t node = zulopw_get_node_id(c);
    Capture capture(kMain);
    ASSERT_TRUE(capture.ready());

    // A steady level, at full volume and at half.
    auto level_at = [&](float gain) {
        EXPECT_EQ(zulopw_set_volume(c, gain), 0);
        const int64_t end = monotonic_ns() + 500 * 1000000LL;
        while (monotonic_ns() < end) {
            const int32_t demand = zulopw_next_cycle_frames(c);
            if (zulopw_pending_frames(c) > 2 * demand + kRate / 50) {
                e2e::sleep_s(0.001);
                continue;
            }
            auto *out = static_cast<int16_t *>(zulopw_get_buffer(c));
            if (!out)
                break;
            std::fill(out, out + 2 * demand, int16_t(16000));
            zulopw_release_buffer(c, demand);
        }
        std::vector<int16_t> s;
        std::vector<Capture::Cycle> cycles;
        capture.snapshot(s, cycles);
        // The last 0.2 s: the level as the sink heard it.
        std::vector<int16_t> tail(s.end() - std::min<ptrdiff_t>(ptrdiff_t(s.size()), kRate / 5), s.end());
        std::sort(tail.begin(), tail.end());
        return tail.empty() ? 0 : int(tail[tail.size() / 2]);
    };
    const int full = level_at(1.0f);
    const int half = level_at(0.5f);
    EXPECT_EQ(full, 16000);
    EXPECT_NEAR(half, 8000, 80);
    EXPECT_NEAR(zulopw_get_volume(c), 0.5f, 1e-6);
    EXPECT_TRUE(e2e::wait_until(
        [&] {
            const std::vector<float> v = channel_volumes(node);
            return v.size() == 2 && std::fabs(v[0] - 0.5f) < 1e-3 && std::fabs(v[1] - 0.5f) < 1e-3;
        },
        2))
        << "the node's channelVolumes";
    EXPECT_EQ(zulopw_set_mute(c, 1), 0);
    EXPECT_EQ(zulopw_get_mute(c), 1);
    EXPECT_EQ(zulopw_set_mute(c, 0), 0);
    e2e::sleep_s(0.2);
    EXPECT_LT(recorder.when(ZULOPW_EVENT_VOLUME_CHANGED, nullptr), 0) << "our own changes are no news";

    // From outside: wpctl (the session manager's mixer) sets the node's volume.
    ASSERT_EQ(system(("wpctl set-volume " + std::to_string(node) + " 0.8").c_str()), 0);
    ASSERT_TRUE(e2e::wait_until([&] { return recorder.when(ZULOPW_EVENT_VOLUME_CHANGED, nullptr) > 0; }, 2));
    const std::vector<float> v = channel_volumes(node);
    ASSERT_FALSE(v.empty());
    EXPECT_NEAR(recorder.last_volume(), v[0], 1e-3);
    EXPECT_NEAR(zulopw_get_volume(c), v[0], 1e-3);
    printf("[devices] wpctl set-volume 0.8: channelVolumes %.3f, reported %.3f\n", v[0], recorder.last_volume());
}

// Last of the binary: the session's WirePlumber (0.4.13) was seen to quit
// later in a session where a default it was given had been removed, once a
// moved stream's node was destroyed.
TEST_F(DevicesE2e, ListAndEventsFollowTheSinks)
{
    EXPECT_EQ(zulopw_list_sinks(nullptr, nullptr), -EINVAL);
    // Before any client: the session's sink, the default, stereo.
    Listed l = list_sinks();
    const int main_at = l.find(kMain);
    ASSERT_GE(main_at, 0);
    EXPECT_EQ(l.sinks[size_t(main_at)].is_default, 1);
    EXPECT_GT(l.sinks[size_t(main_at)].id, 0u);

    zulopw_client *c = start_with_events();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(e2e::wait_streaming(c));
    e2e::sleep_s(0.2);

    const char *added_name = "zulo-added-sink";
    const size_t from = recorder.size();
    const int64_t added_at = monotonic_ns();
    e2e::session().add_sink(added_name); // returns once the sink exists
    EXPECT_TRUE(e2e::wait_until([&] { return recorder.when(ZULOPW_EVENT_SINK_ADDED, added_name, from) > 0; }, 2));
    const int64_t added_event = recorder.when(ZULOPW_EVENT_SINK_ADDED, added_name, from);
    l = list_sinks();
    ASSERT_GE(l.find(added_name), 0);
    const uint32_t added_id = l.sinks[size_t(l.find(added_name))].id;
    EXPECT_EQ(l.sinks[size_t(l.find(added_name))].is_default, 0);

    const int64_t default_at = monotonic_ns();
    ASSERT_EQ(system(("wpctl set-default " + std::to_string(added_id)).c_str()), 0);
    EXPECT_TRUE(e2e::wait_until(
        [&] { return recorder.when(ZULOPW_EVENT_DEFAULT_SINK_CHANGED, added_name, from) > 0; }, 2));
    const int64_t default_event = recorder.when(ZULOPW_EVENT_DEFAULT_SINK_CHANGED, added_name, from);
    EXPECT_LT(default_event - default_at, 200 * 1000000LL);
    EXPECT_TRUE(e2e::wait_until([&] { return list_sinks().sinks[size_t(list_sinks().find(added_name))].is_default; }, 1));

    ASSERT_EQ(system(("wpctl set-default " + std::to_string(sink_id(kMain))).c_str()), 0);
    EXPECT_TRUE(e2e::wait_until([&] { return recorder.when(ZULOPW_EVENT_DEFAULT_SINK_CHANGED, kMain, from) > 0; }, 2));

    const int64_t removed_at = monotonic_ns();
    e2e::session().destroy_node(added_id);
    EXPECT_TRUE(e2e::wait_until([&] { return recorder.when(ZULOPW_EVENT_SINK_REMOVED, added_name, from) > 0; }, 2));
    const int64_t removed_event = recorder.when(ZULOPW_EVENT_SINK_REMOVED, added_name, from);
    EXPECT_LT(removed_event - removed_at, 200 * 1000000LL);
    EXPECT_LT(list_sinks().find(added_name), 0);
    printf("[devices] event after: a sink added %.1f ms (from the call that returns once it exists), the default "
           "changed %.1f ms, a sink removed %.1f ms (both from the command's start)\n",
           double(added_event - added_at) / 1e6, double(default_event - default_at) / 1e6,
           double(removed_event - removed_at) / 1e6);
}

} // namespace
