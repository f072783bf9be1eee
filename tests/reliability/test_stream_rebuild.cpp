// SPDX-License-Identifier: MIT
// A stream that falls while the server lives, on the private session: the
// client's node is destroyed under a playing host (as a session manager or a
// user may), and the same client plays the host's pattern at the sink again
// within a second, `connected` falling and coming back, nothing growing over
// the destroys; with no sink at all the rebuilt stream is refused again and
// again, and the attempts back off. The time from the destroy to the pattern
// at the sink is the longest stretch without audio in a capture around it.
//   ZULO_NODE_DESTROYS=20 reliability_stream_rebuild   (default 2 per case)
#include "reliability_support.h"

#include <pipewire/pipewire.h>

#include <algorithm>
#include <cstring>
#include <iostream>

namespace {

using namespace reliability;
using std::chrono::milliseconds;

testing::Environment *const session_env =
    testing::AddGlobalTestEnvironment(new Session("reliability_stream_rebuild"));

constexpr double bound_s = 5.0;
// From the destroy to the pattern at the sink (a sanitized client is slower).
const double back_bound_s = sanitized() ? 3.0 : 1.0;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The node of the client's stream, read under the thread loop's lock (a
// rebuild replaces the stream there).
uint32_t node_of(zulopw_client *c)
{
    pw_thread_loop_lock(c->loop);
    const uint32_t id = c->stream ? pw_stream_get_node_id(c->stream) : SPA_ID_INVALID;
    pw_thread_loop_unlock(c->loop);
    return id;
}

// From a connection of its own to the session: the instants at which the
// server announced a node of the named application (each stream the client
// builds is one).
class NodeWatch {
public:
    explicit NodeWatch(std::string application) : application_(std::move(application))
    {
        loop_ = pw_thread_loop_new("node-watch", nullptr);
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
        pw_thread_loop_lock(loop_);
        pw_thread_loop_start(loop_);
        core_ = pw_context_connect(context_, nullptr, 0);
        if (core_) {
            registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
            static const pw_registry_events events = [] {
                pw_registry_events e{};
                e.version = PW_VERSION_REGISTRY_EVENTS;
                e.global = on_global;
                return e;
            }();
            pw_registry_add_listener(registry_, &listener_, &events, this);
        }
        pw_thread_loop_unlock(loop_);
    }
    ~NodeWatch()
    {
        pw_thread_loop_lock(loop_);
        if (registry_) {
            spa_hook_remove(&listener_);
            pw_proxy_destroy(reinterpret_cast<pw_proxy *>(registry_));
        }
        if (core_)
            pw_core_disconnect(core_);
        pw_thread_loop_unlock(loop_);
        pw_thread_loop_stop(loop_);
        pw_context_destroy(context_);
        pw_thread_loop_destroy(loop_);
    }
    NodeWatch(const NodeWatch &) = delete;
    NodeWatch &operator=(const NodeWatch &) = delete;

    bool connected() const { return registry_ != nullptr; }
    // Milliseconds from `since` to each announcement so far.
    std::vector<double> ms_since(Clock::time_point since)
    {
        pw_thread_loop_lock(loop_);
        std::vector<double> ms;
        for (Clock::time_point t : seen_)
            ms.push_back(std::chrono::duration<double, std::milli>(t - since).count());
        pw_thread_loop_unlock(loop_);
        return ms;
    }

private:
    static void on_global(void *data, uint32_t, uint32_t, const char *type, uint32_t, const spa_dict *props)
    {
        auto *self = static_cast<NodeWatch *>(data);
        const char *app = props ? spa_dict_lookup(props, PW_KEY_APP_NAME) : nullptr;
        if (strcmp(type, PW_TYPE_INTERFACE_Node) == 0 && app && self->application_ == app)
            self->seen_.push_back(Clock::now());
    }

    std::string application_;
    pw_thread_loop *loop_ = nullptr;
    pw_context *context_ = nullptr;
    pw_core *core_ = nullptr;
    pw_registry *registry_ = nullptr;
    spa_hook listener_{};
    std::vector<Clock::time_point> seen_; // under the loop's lock
};

// Frames in the longest run of all-zero frames between a capture's first and
// last frame with audio: the time nothing of the client was heard. The
// pattern has no zero sample, so a zero frame inside the run is silence.
size_t longest_silence(const std::vector<int16_t> &samples, int channels)
{
    const size_t frames = samples.size() / size_t(channels);
    auto silent = [&](size_t f) {
        for (int ch = 0; ch < channels; ch++)
            if (samples[f * size_t(channels) + size_t(ch)] != 0)
                return false;
        return true;
    };
    size_t first = 0, last = frames;
    while (first < frames && silent(first))
        first++;
    while (last > first && silent(last - 1))
        last--;
    size_t longest = 0, run = 0;
    for (size_t f = first; f < last; f++) {
        run = silent(f) ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

// The interleaved pattern from frame `first` (modulo its length) on, round
// to the frame before it.
std::vector<int16_t> rotated(const std::vector<int16_t> &pattern, size_t channels, uint64_t first)
{
    const size_t frames = pattern.size() / channels;
    const auto at = pattern.begin() + long((first % frames) * channels);
    std::vector<int16_t> out(at, pattern.end());
    out.insert(out.end(), pattern.begin(), at);
    return out;
}

// From its own thread: whether `connected` fell to 0 and came back to 1.
class ConnectedWatch {
public:
    explicit ConnectedWatch(const zulopw_client *client) : thread_([this, client] {
        while (!quit_) {
            const uint64_t connected = stats_of(client).connected;
            if (!connected)
                fell_ = true;
            else if (fell_)
                back_ = true;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    })
    {
    }
    ~ConnectedWatch()
    {
        quit_ = true;
        thread_.join();
    }
    bool fell() const { return fell_; }
    bool back() const { return back_; }

private:
    std::atomic<bool> quit_{false}, fell_{false}, back_{false};
    std::thread thread_;
};

std::string ms_figures(std::vector<double> ms)
{
    if (ms.empty())
        return "-";
    std::sort(ms.begin(), ms.end());
    return "median " + std::to_string(int(ms[ms.size() / 2])) + " ms, worst " + std::to_string(int(ms.back())) +
           " ms";
}

// A client under a profile, on a graph: the forced 44100 Hz / 64 frames of
// the session, or 48000 Hz negotiated as on a desktop (through the
// resampler, so only the silence is measured there, not the samples).
struct RebuildCase {
    const char *name;
    uint32_t profile;
    bool negotiated_48k;
};

const RebuildCase rebuild_cases[] = {
    {"audio_format", 1, false}, {"notif_callback", 2, false}, {"notif_spice", 3, false},
    {"signal_spice", 4, false}, {"twin_cursor", 5, false},    {"notif_spice_48k", 3, true},
};

class StreamRebuild : public testing::TestWithParam<RebuildCase> {
protected:
    void SetUp() override { zulo_config_init(nullptr); }
    void TearDown() override
    {
        if (GetParam().negotiated_48k)
            Session::session().set_graph(zulo::test::PwSession::kRate, 64, 48000);
        zulo_config_init(nullptr);
    }
};

// Per profile: the node destroyed under a playing host, again and again.
// Every time the same client plays the pattern at the sink again within the
// bound (unchanged, in order, once: audio pending at the fall is dropped,
// never played late), `connected` falls and comes back, one line at the
// fall and one at the return; descriptors, threads and heap stay as they
// were after the first destroy.
TEST_P(StreamRebuild, DestroyedNodeTheSameClientPlaysAgain)
{
    const RebuildCase &rc = GetParam();
    const long destroys = env_long("ZULO_NODE_DESTROYS", 2);
    zulo::test::PwSession &session = Session::session();
    if (rc.negotiated_48k) {
        session.set_graph(0, 0, 48000);
        std::this_thread::sleep_for(milliseconds(200));
    }
    const int capture_rate = rc.negotiated_48k ? 48000 : zulo::test::PwSession::kRate;

    zulo_lines_flush(1000);
    testing::internal::CaptureStdout();
    zuloexp_profile = rc.profile;
    zulopw_client *c = nullptr;
    returns_within(bound_s, "zulopw_create", [&] { c = zulopw_create("reliability-stream-rebuild", nullptr, nullptr); });
    if (!c) {
        zulo_lines_flush(1000);
        FAIL() << "no client: " << testing::internal::GetCapturedStdout();
    }
    // audio_format plays its whole loop: the pattern fills it, so no silence of its own is heard.
    const size_t pattern_frames =
        rc.profile == 1 ? ZULOPW_LOOP_BYTES(c) / size_t(c->format->stride) : size_t(4 * 44100);
    std::vector<double> back_ms;
    std::vector<std::string> faults;
    Resources warm, end;
    zulopw_stats stats{};
    double longest_call_ms = 0;
    {
        Host host(c, rc.profile, pattern_frames);
        zulopw_start(c);
        host.start();
        if (!host.wait_cycles(100, bound_s))
            faults.push_back("the stream did not run before the first destroy");
        // A stream destroyed within a second of its return counts as one
        // that keeps failing (rebuilt after a delay): the destroys here come
        // later, each one a fall of a settled stream.
        auto returned = Clock::now() - std::chrono::seconds(2);
        for (long i = 0; i < destroys; i++) {
            const std::string wav = session.dir() + "/rebuild-" + rc.name + ".wav";
            std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, 0.9 - seconds_since(returned))));
            session.capture_start(wav, capture_rate);
            // The host's pattern (audio_format's loop) wraps around; a capture
            // matches it from half a pattern before where the play stands.
            const zulopw_stats at_start = stats_of(c);
            const std::vector<int16_t> sent = rotated(host.pattern(), c->format->info.channels,
                                                      at_start.frames_played + at_start.dropped_frames +
                                                          pattern_frames / 2);
            std::this_thread::sleep_for(milliseconds(250));
            const uint64_t reconnects = stats_of(c).reconnects;
            const uint32_t node = node_of(c);
            bool fell = false, back = false;
            {
                ConnectedWatch watch(c);
                const auto destroyed = Clock::now();
                session.destroy_node(node);
                while (stats_of(c).reconnects == reconnects && seconds_since(destroyed) < bound_s)
                    std::this_thread::sleep_for(milliseconds(1));
                returned = Clock::now();
                // A stretch of the pattern after the return (the capture runs
                // behind the graph by a few cycles).
                std::this_thread::sleep_for(milliseconds(300));
                fell = watch.fell();
                back = watch.back();
            }
            session.capture_stop();
            const zulo::test::Wav heard = zulo::test::read_wav(wav);
            if (!getenv("ZULO_KEEP_WAV"))
                std::remove(wav.c_str());
            const double silence_ms = 1000.0 * double(longest_silence(heard.samples, heard.channels)) / capture_rate;
            back_ms.push_back(silence_ms);
            // Standard output is captured until the end: what fails is told then.
            const std::string round = "destroy " + std::to_string(i + 1) + ": ";
            auto check = [&](bool ok, const std::string &what) {
                if (!ok)
                    faults.push_back(round + what);
            };
            check(fell, "connected did not fall to 0");
            check(back, "connected did not come back to 1");
            check(stats_of(c).reconnects == reconnects + 1, "reconnects did not count one more");
            check(node_of(c) != SPA_ID_INVALID, "the rebuilt stream has no node");
            check(silence_ms < back_bound_s * 1000,
                  "the pattern at the sink again only " + std::to_string(int(silence_ms)) + " ms after the destroy");
            // Under a sanitizer the match takes some ten seconds a round; the
            // plain build checks the samples.
            if (!rc.negotiated_48k && !sanitized()) {
                const zulo::test::CaptureMatch m = zulo::test::match_channels(sent, heard.samples, heard.channels);
                check(m.found() && m.altered() == 0 && m.repeated() == 0,
                      "not the pattern, unchanged, in order and once: " + m.summary());
            }
            if (i == 0)
                warm = Resources::now();
        }
        end = Resources::now();
        returns_within(bound_s, "the host's last call", [&] { host.stop(); });
        longest_call_ms = host.longest_call_ms();
    }
    stats = stats_of(c);
    returns_within(bound_s, "zulopw_stop", [&] { zulopw_stop(c); });
    returns_within(bound_s, "zulopw_destroy", [&] { zulopw_destroy(c); });
    zulo_lines_flush(1000);
    const std::string out = testing::internal::GetCapturedStdout();

    for (const std::string &fault : faults)
        ADD_FAILURE() << fault;
    EXPECT_EQ(stats.reconnects, uint64_t(destroys));
    EXPECT_EQ(count_of(out, "; reconnecting\n"), size_t(destroys)) << out.substr(0, 3000);
    EXPECT_EQ(count_of(out, "zuloton: reconnected the stream"), size_t(destroys)) << out.substr(0, 3000);
    EXPECT_FALSE(holds(out, "not streaming any more")) << "no line per call during the fall";
    EXPECT_LT(longest_call_ms, 1000.0) << "no host call waits for the rebuild";
    EXPECT_EQ(end.fds, warm.fds) << "after the first destroy: " << warm.text() << "; at the end: " << end.text();
    EXPECT_EQ(end.threads, warm.threads) << "after the first destroy: " << warm.text() << "; at the end: " << end.text();
    if (!sanitized() && destroys >= 3)
        EXPECT_LT(end.heap_kb - warm.heap_kb, 256) << "heap grew over the destroys";
    std::cout << "[ measured ] " << rc.name << ": " << destroys << " node destroys, from the destroy to the pattern at "
              << "the sink " << ms_figures(back_ms) << "; " << stats.dropped_frames << " frames dropped at the falls; "
              << "after the first destroy " << warm.text() << ", at the end " << end.text() << "\n";
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamRebuild, testing::ValuesIn(rebuild_cases),
                         [](const testing::TestParamInfo<RebuildCase> &info) { return std::string(info.param.name); });

// No sink at all when the client is made: the session manager refuses its
// stream and every rebuilt one ("no node available"). The attempts back off
// to their longest interval instead of spinning, the host's calls fail at
// once meanwhile, and the client plays once a sink is there. (A stream that
// lost its sink while linked is not refused: it waits to be linked again.)
TEST(StreamRefused, NoSinkTheAttemptsBackOff)
{
    zulo::test::PwSession &session = Session::session();
    zulo_config_init(nullptr);
    std::vector<double> starts_ms; // each stream built, from the creation
    zulopw_stats end{};
    uint64_t played_before_sink = 0;
    double longest_call_ms = 0;
    NodeWatch nodes("reliability-stream-refused");
    ASSERT_TRUE(nodes.connected());
    {
        QuietStdout quiet;
        session.remove_sink();
        zuloexp_profile = 3;
        const auto created = Clock::now();
        zulopw_client *c = zulopw_create("reliability-stream-refused", nullptr, nullptr);
        if (!c) {
            session.create_sink();
            return; // a creation that fails says why on standard output, quiet here
        }
        Host host(c, 3, 10 * 44100);
        zulopw_start(c);
        host.start();
        std::this_thread::sleep_for(std::chrono::seconds(4));
        starts_ms = nodes.ms_since(created);
        // A session manager slowed by a loaded machine may not have refused
        // the first stream yet: its refusal, and the rebuild, come later
        // (or it leaves the stream waiting; see below).
        for (int i = 0; i < 20 && starts_ms.size() < 2; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            starts_ms = nodes.ms_since(created);
        }
        played_before_sink = stats_of(c).frames_played;
        session.create_sink();
        host.wait_cycles(100, bound_s);
        host.stop();
        longest_call_ms = host.longest_call_ms();
        end = stats_of(c);
        returns_within(bound_s, "zulopw_destroy", [&] { zulopw_destroy(c); });
    }
    ASSERT_FALSE(starts_ms.empty()) << "no client";
    std::string intervals;
    for (size_t i = 1; i < starts_ms.size(); i++)
        intervals += (i > 1 ? ", " : "") + std::to_string(int(starts_ms[i] - starts_ms[i - 1]));
    std::cout << "[ measured ] no sink: " << starts_ms.size() << " streams built in "
              << (starts_ms.empty() ? 0 : std::max(4000, int(starts_ms.back())) / 1000.0) << " s, apart " << intervals
              << " ms\n";
    // The creation's stream, one rebuilt at once, then 50, 100, 200, 400,
    // 800 ms apart and on at 800 ms while every one is refused: at most ten
    // in 4 s (fewer when the session manager leaves one waiting instead of
    // refusing it). A rebuild at once after each refusal would be hundreds.
    EXPECT_LT(longest_call_ms, 1000.0) << "the host's calls fail at once";
    EXPECT_GT(end.frames_played, played_before_sink) << "the sink back, the stream plays the host's audio";
    if (starts_ms.size() < 2) {
        // The session manager left the stream waiting for a sink instead of
        // refusing it (seen under ASan on a loaded machine): nothing fell,
        // nothing was rebuilt, and the stream linked when the sink came.
        EXPECT_EQ(end.reconnects, 0u) << "a waiting stream is no fall";
        return;
    }
    EXPECT_LE(std::count_if(starts_ms.begin(), starts_ms.end(), [](double ms) { return ms <= 4000; }), 10)
        << "the attempts back off";
    if (starts_ms.size() >= 3)
        EXPECT_GE(starts_ms[2] - starts_ms[1], 40) << "a rebuilt stream refused again waits the first delay";
    for (size_t i = 3; i < starts_ms.size(); i++)
        EXPECT_GT(starts_ms[i] - starts_ms[i - 1], 0.8 * (starts_ms[i - 1] - starts_ms[i - 2]))
            << "attempt " << i << " waited no less than the one before";
    if (starts_ms.size() >= 8)
        EXPECT_GE(starts_ms.back() - starts_ms[starts_ms.size() - 2], 700) << "the longest interval in the end";
    EXPECT_EQ(end.reconnects, 1u) << "the sink back, the refused stream streams again";
}

} // namespace
