// SPDX-License-Identifier: MIT
// Float clients end to end: every profile, the direct path and the pull mode
// play 32-bit float frames into the sink, recorded in float. On the client's own graph
// (44100/64, and a 48000 Hz client on a 48000 Hz negotiated graph) each
// channel of the capture holds the float pattern bit for bit (samples
// 7 / 2^20 off any 16-bit value, up to 0.99997), in order, nothing repeated;
// where the 48000 Hz graph resamples a 44100 Hz client, a ramp on each
// channel comes out in order and reaches past 0.99.
// Glitch figures are bounded against pw-play playing the same float file.
#include "channel_match.h"
#include "e2e_session.h"
#include "glitch_budget.h"
#include "paced_host.h"
#include "wav.h"
#include "wav_float.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <thread>

using e2e::Pacing;
using e2e::stats_of;
using zulo::test::GlitchFigures;

namespace {

constexpr int kRate = zulo::test::PwSession::kRate;
constexpr int kChannels = zulo::test::PwSession::kChannels;
constexpr double kSeconds = 2;

struct GraphCase {
    const char *name;
    int rate, quantum; // forced; 0: negotiated (48000 Hz)
    int client_rate;
    int capture_rate() const { return rate ? rate : 48000; }
    bool at_client_rate() const { return capture_rate() == client_rate; }
    size_t block() const { return size_t(quantum ? quantum : 128); }
    size_t frames() const { return size_t(kSeconds * client_rate); }
};

const GraphCase kGraphs[] = {
    {"44100_64", 44100, 64, kRate},
    {"48000_negotiated", 0, 0, kRate},
    {"48000_negotiated_client_48000", 0, 0, 48000},
};

struct HostCase {
    const char *profile;
    Pacing pacing;
    bool direct;      // the direct path (process_spoofed_loop) in place of the profile's callback
    bool pull = false; // the pull mode (a fill callback) in place of the profile's callback
    const char *route() const { return pull ? "pull" : direct ? "direct" : profile; }
};

const HostCase kHosts[] = {
    {"notif_spice", Pacing::LockStep, false},  {"signal_spice", Pacing::LockStep, false},
    {"notif_callback", Pacing::Clock, false},  {"twin_cursor", Pacing::Lead, false},
    {"audio_format", Pacing::Preloaded, false}, {"notif_callback", Pacing::Clock, true},
    {"notif_callback", Pacing::Clock, false, true},
};

void PrintTo(const GraphCase &g, std::ostream *os) { *os << g.name; }
void PrintTo(const HostCase &h, std::ostream *os) { *os << h.route(); }

// The signal of a graph: the float pattern where it is compared bit for
// bit, a ramp per channel (rising, falling) where the resampler changes
// every sample.
std::vector<float> signal_of(const GraphCase &g)
{
    if (g.at_client_rate())
        return zulo::test::to_pattern_floats(zulo::test::make_pattern(g.frames(), kChannels, 36));
    const size_t frames = g.frames();
    std::vector<float> ramp(frames * kChannels);
    for (size_t i = 0; i < frames; i++) {
        const float x = float(-0.995 + 1.99 * double(i) / double(frames - 1));
        ramp[i * kChannels] = x;
        ramp[i * kChannels + 1] = -x;
    }
    return ramp;
}

// What a capture shows of the signal. Through the resampler: the audio
// heard short of the audio sent, the silence inside it, and each place where
// a channel's ramp turns back (a block repeated or out of order) as a gap;
// `reversals` and `top` (the highest sample of the rising channel) tell
// order and headroom apart.
struct Heard {
    GlitchFigures figures;
    zulo::test::CaptureMatch match; // at the client's rate
    size_t inexact = 0;             // at the client's rate: samples not bit for bit the pattern's
    size_t reversals = 0;
    float top = 0;
};

Heard analyse(const GraphCase &g, const std::vector<float> &sent, const zulo::test::FloatWav &wav, bool ignore_tail)
{
    Heard h;
    if (wav.channels != kChannels)
        return h;
    if (g.at_client_rate()) {
        // The floats stand for these 16-bit samples.
        const zulo::test::PatternSamples pattern = zulo::test::from_pattern_floats(sent);
        h.match = zulo::test::match_float_capture(pattern.samples, wav, h.inexact);
        h.figures = h.match.glitches(ignore_tail);
        return h;
    }
    const size_t n = wav.samples.size() / kChannels;
    auto at = [&](size_t i, int c) { return wav.samples[i * kChannels + size_t(c)]; };
    auto silent = [&](size_t i) { return at(i, 0) == 0.0f && at(i, 1) == 0.0f; };
    size_t first = n, last = 0, quiet = 0;
    for (size_t i = 0; i < n; i++)
        if (!silent(i)) {
            first = std::min(first, i);
            last = i;
        }
    const size_t expected = size_t(double(g.frames()) * g.capture_rate() / g.client_rate);
    if (first == n) {
        h.figures = GlitchFigures{expected, 0, 0};
        return h;
    }
    // A ramp step is about 2e-5 a frame: a block of 32 frames played again
    // turns back by ten times this. The resampler rings for a few dozen
    // frames where the ramp jumps from and to silence: its edges are left out.
    constexpr float tolerance = 6e-5f;
    constexpr size_t edge = 128;
    for (int c = 0; c < kChannels; c++) {
        const float direction = c == 0 ? 1.0f : -1.0f;
        float before = 0;
        bool have = false;
        for (size_t i = first + edge; i + edge <= last; i++) {
            const float v = at(i, c) * direction;
            if (at(i, c) == 0.0f)
                continue;
            if (have && v < before - tolerance)
                h.reversals++;
            before = v;
            have = true;
        }
    }
    for (size_t i = first; i <= last; i++) {
        quiet += silent(i);
        h.top = std::max(h.top, at(i, 0));
    }
    const size_t audio = last - first + 1 - quiet;
    h.figures = GlitchFigures{audio < expected ? expected - audio : 0, quiet, h.reversals};
    return h;
}

// The direct path's host, as the README's recipe: realtime priority, one
// buffer a turn, of what the cycle takes.
size_t play_direct(zulopw_client *c, const std::vector<float> &signal, const std::atomic<bool> &stop)
{
    size_t sent = 0;
    const size_t total = signal.size() / kChannels;
    const int priority = zulopw_acquire_realtime(c);
    while (!stop && sent < total) {
        const int32_t turn = zulopw_wait_sbuf_spoofed_loop(c, 100);
        if (turn < 0)
            break;
        if (turn == 0)
            continue;
        auto *p = static_cast<float *>(zulopw_get_sbuf_spoofed_loop(c, uint32_t(zulopw_next_cycle_frames(c))));
        if (!p)
            continue;
        const uint32_t frames = uint32_t(zulopw_next_cycle_frames(c));
        const size_t n = std::min<size_t>(frames, total - sent);
        memcpy(p, &signal[sent * kChannels], n * kChannels * sizeof(float));
        std::fill(p + n * kChannels, p + size_t(frames) * kChannels, 0.0f);
        zulopw_send_sbuf_spoofed_loop(c, frames);
        sent += n;
    }
    if (priority > 0)
        zulopw_drop_realtime(c);
    return sent;
}

// The pull mode's host: the signal from the start, straight from the
// realtime thread's call, then silence of its own (not short).
struct FloatFill {
    const std::vector<float> *signal = nullptr;
    std::atomic<size_t> sent{0};

    static int32_t fill(void *data, void *out, int32_t frames)
    {
        auto *self = static_cast<FloatFill *>(data);
        const size_t at = self->sent.load(std::memory_order_relaxed);
        const size_t total = self->signal->size() / kChannels;
        const size_t n = std::min<size_t>(size_t(frames), total - at);
        auto *samples = static_cast<float *>(out);
        std::copy_n(self->signal->data() + at * kChannels, n * kChannels, samples);
        std::fill(samples + n * kChannels, samples + size_t(frames) * kChannels, 0.0f);
        self->sent.store(at + n, std::memory_order_relaxed);
        return frames;
    }
};

class FloatPlay : public e2e::ClientTest, public testing::WithParamInterface<std::tuple<GraphCase, HostCase>> {
protected:
    const GraphCase &graph() const { return std::get<0>(GetParam()); }
    const HostCase &host() const { return std::get<1>(GetParam()); }
    void TearDown() override
    {
        ClientTest::TearDown();
        e2e::session().set_graph(kRate, 64, 48000);
    }
    void start_graph() const
    {
        e2e::session().set_graph(graph().rate, graph().quantum, 48000);
        e2e::sleep_s(0.2);
    }
    GlitchFigures reference(const std::vector<float> &signal);
    std::optional<GlitchFigures> play_once(const std::vector<float> &signal);
};

GlitchFigures FloatPlay::reference(const std::vector<float> &signal)
{
    const std::string file = e2e::file_path("float-reference.wav");
    const std::string capture = e2e::file_path("float-reference-capture.wav");
    zulo::test::write_float_wav(file, {graph().client_rate, kChannels, signal});
    start_graph();
    e2e::session().capture_start(capture, graph().capture_rate(), zulo::test::PwSession::kSinkName, "f32");
    e2e::session().play(file, 64);
    e2e::sleep_s(0.3);
    e2e::session().capture_stop();
    return analyse(graph(), signal, zulo::test::read_float_wav(capture), /*ignore_tail=*/true).figures;
}

std::optional<GlitchFigures> FloatPlay::play_once(const std::vector<float> &signal)
{
    const GraphCase &g = graph();
    const HostCase &h = host();
    const std::string wav = e2e::file_path(std::string("float-") + g.name + "-" + h.route() + ".wav");
    start_graph();
    use_profile(h.profile);
    EXPECT_EQ(zulo_config_set_format("f32"), 0);
    zulo_config->rate = g.client_rate;
    zulopw_client *c = create("zulo-e2e-float");
    if (!c) {
        ADD_FAILURE() << "no client";
        return std::nullopt;
    }
    EXPECT_EQ(zulopw_get_format(c), ZULOPW_SAMPLE_F32LE);
    EXPECT_EQ(c->format->stride, kChannels * 4);
    // The paced hosts move bytes: the floats travel as their 16-bit words.
    std::vector<int16_t> words(signal.size() * 2);
    memcpy(words.data(), signal.data(), signal.size() * sizeof(float));
    if (h.direct)
        zulopw_update_process(c, process_spoofed_loop);
    FloatFill fill;
    fill.signal = &signal;
    if (h.pull)
        EXPECT_EQ(zulopw_set_fill_callback(c, FloatFill::fill, &fill), 0);
    if (h.pacing == Pacing::Preloaded)
        e2e::preload_loop(c, words);
    e2e::session().capture_start(wav, g.capture_rate(), zulo::test::PwSession::kSinkName, "f32");
    zulopw_start(c);
    std::atomic<bool> give_up{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 100 && !give_up; i++)
            e2e::sleep_s(kSeconds * 3 / 100);
        give_up = true;
    });
    size_t committed = 0;
    if (h.pull) {
        e2e::wait_until([&] { return give_up || fill.sent.load() >= g.frames(); }, kSeconds * 3);
        committed = fill.sent.load();
    } else if (h.direct)
        committed = play_direct(c, signal, give_up);
    else
        committed = e2e::play(c, h.pacing, words, &give_up).committed;
    give_up = true;
    watchdog.join();
    e2e::wait_until([&] { return stats_of(c).frames_played >= committed; }, 3);
    e2e::sleep_s(0.3);
    e2e::session().capture_stop();
    const zulopw_stats stats = stats_of(c);
    zulopw_stop(c);
    zulopw_destroy(c);

    const zulo::test::FloatWav captured = zulo::test::read_float_wav(wav);
    EXPECT_EQ(captured.channels, kChannels);
    const Heard heard = analyse(g, signal, captured, false);
    printf("[float] %-16s %-14s %s; host late %llu, BUFFER OVERRUN %llu, UNDERRUN %llu\n", g.name,
           h.route(), heard.figures.text().c_str(), (unsigned long long)stats.host_late,
           (unsigned long long)stats.overruns, (unsigned long long)stats.underruns);
    EXPECT_EQ(committed, g.frames());
    if (h.pull)
        EXPECT_EQ(stats.host_short, 0u); // the fill always answers in full
    if (g.at_client_rate()) {
        EXPECT_TRUE(heard.match.found()) << heard.match.summary();
        EXPECT_EQ(heard.match.repeated(), 0u) << heard.match.summary();
        EXPECT_EQ(heard.match.altered(), 0u) << heard.match.summary();
        EXPECT_EQ(heard.inexact, 0u) << "float samples changed on the way";
    } else {
        EXPECT_GT(heard.top, 0.99f) << "the ramp's top, which 16-bit holds only approximately, never came";
    }
    return heard.figures;
}

TEST_P(FloatPlay, PlaysTheFloatSignalAsSent)
{
    const std::vector<float> signal = signal_of(graph());
    zulo::test::within_reference(
        std::string(graph().name) + " " + host().route(), graph().block(),
        [&] { return reference(signal); }, [&] { return play_once(signal); }, 2, graph().name);
}

INSTANTIATE_TEST_SUITE_P(Graphs, FloatPlay, testing::Combine(testing::ValuesIn(kGraphs), testing::ValuesIn(kHosts)),
                         [](const testing::TestParamInfo<std::tuple<GraphCase, HostCase>> &info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).route();
                         });

} // namespace
