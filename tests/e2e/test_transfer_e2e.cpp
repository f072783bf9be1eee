// SPDX-License-Identifier: MIT
// A host's audio through each profile to the sink of a real server, checked
// sample for sample in a capture; and a host whose server dies under it.
#include "channel_match.h"
#include "e2e_session.h"
#include "paced_host.h"
#include "wav.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

using e2e::Pacing;
using e2e::seconds_of;
using e2e::stats_of;
using e2e::stdout_of;

namespace {

constexpr int kRate = zulo::test::PwSession::kRate;
constexpr int kChannels = zulo::test::PwSession::kChannels;
constexpr size_t kPatternFrames = 3 * kRate;

// Each profile on a quiet graph (1024 frames a cycle, where this machine's
// graph rarely glitches) and on a 64-frame one, which glitches for every
// client on a busy machine. The samples must arrive unchanged, in order and
// once on both; the frames lost or replaced by silence are bounded against
// pw-play on the same graph just before (glitch_budget.h).
struct ProfileCase {
    const char *profile;
    Pacing pacing;
    int quantum; // the graph's, and the client's fpc
};

const ProfileCase kProfiles[] = {
    {"notif_callback", Pacing::Clock, 1024}, {"notif_spice", Pacing::LockStep, 1024},
    {"signal_spice", Pacing::LockStep, 1024}, {"twin_cursor", Pacing::Lead, 1024},
    {"audio_format", Pacing::Preloaded, 1024}, {"notif_callback", Pacing::Clock, 64},
    {"notif_spice", Pacing::LockStep, 64},     {"signal_spice", Pacing::LockStep, 64},
    {"twin_cursor", Pacing::Lead, 64},         {"audio_format", Pacing::Preloaded, 64},
};

std::string case_name(const ProfileCase &pc) { return std::string(pc.profile) + "_" + std::to_string(pc.quantum); }

class Transfer : public e2e::ClientTest, public testing::WithParamInterface<ProfileCase> {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        use_profile(GetParam().profile);
        zulo_config->fpc = GetParam().quantum;
        e2e::use_quantum(GetParam().quantum);
    }

    // One play of the pattern, checked for correctness; its glitch figures.
    std::optional<zulo::test::GlitchFigures> play_once(const std::vector<int16_t> &pattern)
    {
        const ProfileCase &pc = GetParam();
        const std::string wav = e2e::file_path("transfer-" + case_name(pc) + ".wav");
        const long xruns_before = e2e::session().xruns();

        zulopw_client *c = create("zulo-e2e-transfer");
        if (!c) {
            ADD_FAILURE() << "no client";
            return std::nullopt;
        }
        if (pc.pacing == Pacing::Preloaded)
            e2e::preload_loop(c, pattern);
        e2e::session().capture_start(wav); // nothing plays before the start
        zulopw_start(c);
        const e2e::HostRun run = e2e::play(c, pc.pacing, pattern);
        const zulopw_stats while_playing = stats_of(c); // before the idle cycles of the tail
        // What is still pending plays out (the handshake profiles count it played).
        e2e::wait_until([&] { return stats_of(c).frames_played >= run.committed; }, 3);
        e2e::sleep_s(0.25); // and reaches the sink
        e2e::session().capture_stop();
        const zulopw_stats stats = stats_of(c);
        zulopw_stop(c);
        zulopw_destroy(c);

        EXPECT_FALSE(run.refused) << "a get returned null after " << run.committed << " frames";
        EXPECT_EQ(run.committed, kPatternFrames);
        if (pc.pacing == Pacing::LockStep || pc.pacing == Pacing::Clock)
            EXPECT_EQ(stats.frames_played, run.committed)
                << "the library did not hand every committed frame to the stream";

        const zulo::test::Wav captured = zulo::test::read_wav(wav);
        EXPECT_EQ(captured.channels, kChannels);
        const zulo::test::CaptureMatch m = zulo::test::match_channels(pattern, captured.samples, captured.channels);
        printf("[transfer] %-19s matched %zu of %zu, %s, repeated %zu, altered %zu; xruns %ld; host overtaken %zu, "
               "host late %llu\n",
               case_name(pc).c_str(), m.matched(), kPatternFrames, m.glitches().text().c_str(), m.repeated(),
               m.altered(), e2e::session().xruns() - xruns_before, run.overtaken,
               (unsigned long long)while_playing.host_late);
        EXPECT_TRUE(m.found()) << m.summary();
        EXPECT_EQ(m.repeated(), 0u) << m.summary() << e2e::queue_verdict(pattern, captured.channels);
        EXPECT_EQ(m.altered(), 0u) << m.summary();
        return m.glitches();
    }
};

TEST_P(Transfer, EverySampleReachesTheSinkOnceAndInOrder)
{
    const ProfileCase &pc = GetParam();
    const auto pattern = zulo::test::make_pattern(kPatternFrames, kChannels, zuloexp_profile * 1000003u);
    zulo::test::within_reference(
        "transfer " + case_name(pc), size_t(pc.quantum),
        [&] { return e2e::reference_glitches(pattern, pc.quantum); }, [&] { return play_once(pattern); }, 2,
        "transfer quantum " + std::to_string(pc.quantum)); // the profiles of one quantum share it
}

INSTANTIATE_TEST_SUITE_P(Profiles, Transfer, testing::ValuesIn(kProfiles),
                         [](const testing::TestParamInfo<ProfileCase> &info) { return case_name(info.param); });

// audio_format's layout, placed by hand: from one period before `capacity`
// to the end of the allocation (fpc + rate frames, through the room past
// `capacity`), then half a second from the start of sbuf, where the cursor
// starts over. All of it plays bit-exact, and the start of sbuf follows the
// allocation's last frame directly: that joint lies inside one cycle's copy
// (45 124 frames in, not a multiple of 1024), so no glitch of the graph can
// split it.
class AudioFormatLoop : public e2e::ClientTest {
protected:
    static constexpr int kQuantum = 1024;
    void SetUp() override
    {
        ClientTest::SetUp();
        use_profile("audio_format");
        zulo_config->fpc = kQuantum;
        e2e::use_quantum(kQuantum);
    }
};

TEST_F(AudioFormatLoop, RoomPastCapacityPlaysThenTheStartOfTheBuffer)
{
    const size_t before_end = kQuantum + kRate; // frames from the start position to the allocation's end
    const size_t frames = before_end + kRate / 2;
    const auto pattern = zulo::test::make_pattern(frames, kChannels, 77u);
    const size_t stride = kChannels * sizeof(int16_t);

    auto play_once = [&]() -> std::optional<zulo::test::GlitchFigures> {
        const std::string wav = e2e::file_path("audio-format-loop.wav");
        zulopw_client *c = create("zulo-e2e-audio-format-loop");
        if (!c) {
            ADD_FAILURE() << "no client";
            return std::nullopt;
        }
        const size_t start = c->capacity - kQuantum * stride;
        EXPECT_EQ(start + before_end * stride, size_t(c->alloc_size)) << "the allocation's end";
        memcpy(c->sbuf + start, pattern.data(), before_end * stride);
        memcpy(c->sbuf, pattern.data() + before_end * kChannels, (frames - before_end) * stride);
        e2e::session().capture_start(wav);
        zulopw_start(c);
        e2e::play(c, Pacing::Preloaded, pattern);
        e2e::sleep_s(0.25);
        e2e::session().capture_stop();
        zulopw_destroy(c);

        const zulo::test::Wav captured = zulo::test::read_wav(wav);
        const zulo::test::CaptureMatch m = zulo::test::match_channels(pattern, captured.samples, captured.channels);
        printf("[audio_format loop] matched %zu of %zu, %s\n", m.matched(), frames, m.glitches().text().c_str());
        EXPECT_TRUE(m.found()) << m.summary();
        EXPECT_EQ(m.repeated(), 0u) << m.summary() << e2e::queue_verdict(pattern, captured.channels);
        EXPECT_EQ(m.altered(), 0u) << m.summary();
        // Channel by channel: the allocation's last frame, then sbuf's first.
        const size_t last = (before_end - 1) * kChannels;
        for (int ch = 0; ch < kChannels; ch++) {
            bool heard = false;
            for (size_t i = size_t(ch); i + kChannels < captured.samples.size() && !heard; i += kChannels) {
                if (captured.samples[i] != pattern[last + size_t(ch)])
                    continue;
                heard = true;
                EXPECT_EQ(captured.samples[i + kChannels], pattern[last + kChannels + size_t(ch)])
                    << "channel " << ch << ": the start of sbuf does not follow the allocation's end";
            }
            EXPECT_TRUE(heard) << "channel " << ch << ": the allocation's last frame never played";
        }
        return m.glitches();
    };
    zulo::test::within_reference(
        "audio_format loop", size_t(kQuantum), [&] { return e2e::reference_glitches(pattern, kQuantum); },
        play_once);
}

// The lock-step profiles, whose host waits in its get for the realtime side;
// with reconnection on (the get gives up at the loss; the client would play
// on a new server) and off (the client is dead).
class ServerDeath : public e2e::ClientTest, public testing::WithParamInterface<std::tuple<const char *, bool>> {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        use_profile(std::get<0>(GetParam()));
    }
    void TearDown() override
    {
        ClientTest::TearDown();
        if (server_killed_)
            e2e::session().restart_server();
    }
    bool server_killed_ = false;
};

TEST_P(ServerDeath, ReleasesTheWaitingHostAndDestroyReturns)
{
    const auto [profile, reconnect] = GetParam();
    const auto pattern = zulo::test::make_pattern(20 * kRate, kChannels);
    zulopw_client *c = create("zulo-e2e-server-death");
    ASSERT_NE(c, nullptr);
    zulopw_set_reconnect(c, reconnect);
    zulopw_start(c);
    ASSERT_TRUE(e2e::wait_streaming(c));

    e2e::HostRun run;
    std::atomic<bool> host_done{false};
    std::chrono::steady_clock::time_point killed_at, host_end;
    const std::string out = stdout_of([&] {
        std::thread host([&] {
            run = e2e::play(c, Pacing::LockStep, pattern);
            host_end = std::chrono::steady_clock::now();
            host_done = true;
        });
        e2e::sleep_s(0.5);
        killed_at = std::chrono::steady_clock::now();
        e2e::session().kill_server();
        server_killed_ = true;
        // The wait ends by the stream's fall, or at the latest by the get's own timeout.
        if (!e2e::wait_until([&] { return host_done.load(); }, ZULOPW_WAIT_TIMEOUT_MS / 1000.0 + 2))
            zulopw_stop(c); // releases it, so that the test ends
        host.join();
    });
    const double released_after = std::chrono::duration<double>(host_end - killed_at).count();
    // Reconnecting, the loss line is the host's only one. Without, the first
    // host call after the loss says so: the get, or the release when the kill
    // came between a get and its release.
    auto said = [&](const char *line) { return out.find(line) != std::string::npos; };
    const bool fell =
        reconnect ? said("zuloton: stream unconnected: connection error; reconnecting\n")
                  : said("zulopw_get_buffer: the stream is not streaming any more; no write position\n") ||
                        said("zulopw_release_buffer: the stream is not streaming any more; the block is dropped\n");
    const bool timed_out = out.find("zulopw_get_buffer: no cycle answered for 2000 ms; no write position\n") !=
                           std::string::npos;
    printf("[server death] %s%s: the host's get returned null %.3f s after the kill (%s)\n", profile,
           reconnect ? "" : " (no reconnection)", released_after,
           fell ? "the stream fell" : timed_out ? "its own timeout" : "no line");
    EXPECT_LT(released_after, ZULOPW_WAIT_TIMEOUT_MS / 1000.0 + 1)
        << "the host's get still waited after the server died";
    EXPECT_TRUE(run.refused) << "the host played all of its audio to a dead server";
    EXPECT_TRUE(fell || timed_out) << out;
    EXPECT_LT(seconds_of([&] { zulopw_destroy(c); }), 2.0);

    // A client after the server came back streams again.
    e2e::session().restart_server();
    server_killed_ = false;
    c = create("zulo-e2e-server-back");
    ASSERT_NE(c, nullptr);
    zulopw_start(c);
    EXPECT_TRUE(e2e::wait_streaming(c));
    zulopw_destroy(c);
}

INSTANTIATE_TEST_SUITE_P(LockStep, ServerDeath,
                         testing::Combine(testing::Values("notif_spice", "signal_spice"), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<const char *, bool>> &info) {
                             return std::string(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) ? "" : "_no_reconnection");
                         });

} // namespace
