// A host's audio through each profile to the sink of a real server, checked
// sample for sample in a capture; and a host whose server dies under it.
#include "capture_check.h"
#include "e2e_session.h"
#include "paced_host.h"
#include "wav.h"

#include <cstdio>
#include <thread>

using e2e::Pacing;
using e2e::seconds_of;
using e2e::stats_of;
using e2e::stdout_of;

namespace {

constexpr int kRate = zulo::test::PwSession::kRate;
constexpr int kChannels = zulo::test::PwSession::kChannels;
constexpr size_t kPatternFrames = 3 * kRate;

// A 64-frame graph on a busy machine glitches now and then whatever the
// client does: a player late inserts a block of silence, a recorder late
// loses one, and one channel's link may miss a block (up to 5% of a run was
// seen lost, under audio_format too, which has no host at all). The bounds
// leave room for that and still fail a profile that does not keep up, which
// loses or delays far more; the numbers are printed per profile.
constexpr auto kMaxLost = size_t(kPatternFrames * zulo::test::kGlitchAllowance);
constexpr auto kMaxSilence = size_t(kPatternFrames * zulo::test::kGlitchAllowance);

struct ProfileCase {
    const char *profile;
    Pacing pacing;
};

const ProfileCase kProfiles[] = {
    {"notif_callback", Pacing::Clock},  {"notif_spice", Pacing::LockStep}, {"signal_spice", Pacing::LockStep},
    {"twin_cursor", Pacing::Lead},      {"audio_format", Pacing::Preloaded},
};

class Transfer : public e2e::ClientTest, public testing::WithParamInterface<ProfileCase> {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        use_profile(GetParam().profile);
    }
};

TEST_P(Transfer, EverySampleReachesTheSinkOnceAndInOrder)
{
    const ProfileCase &pc = GetParam();
    const auto pattern = zulo::test::make_pattern(kPatternFrames, kChannels, zuloexp_profile * 1000003u);
    const std::string wav = e2e::file_path(std::string("transfer-") + pc.profile + ".wav");
    const long xruns_before = e2e::session().xruns();

    zulopw_client *c = create("zulo-e2e-transfer");
    ASSERT_NE(c, nullptr);
    if (pc.pacing == Pacing::Preloaded)
        e2e::preload_ring(c, pattern);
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
        EXPECT_EQ(stats.frames_played, run.committed) << "the library did not hand every committed frame to the stream";

    const zulo::test::Wav captured = zulo::test::read_wav(wav);
    ASSERT_EQ(captured.channels, kChannels);
    const e2e::CaptureCheck check = e2e::check_capture(pattern, captured.samples, kChannels);
    const zulo::test::Match &m = check.match;
    printf("[transfer] %-14s matched %zu of %zu, inserted silence %zu, lost %zu (start %zu, inside %zu, tail %zu; "
           "split between links %zu), repeated %zu, altered %zu; xruns %ld; host overtaken %zu, host late %llu\n",
           pc.profile, m.matched, kPatternFrames, m.silence, check.lost(), m.sent_offset, m.lost, m.missing_tail,
           check.split_frames, m.repeated, check.altered(), e2e::session().xruns() - xruns_before, run.overtaken,
           (unsigned long long)while_playing.host_late);

    ASSERT_TRUE(m.found) << m.summary();
    EXPECT_EQ(m.repeated, 0u) << m.summary();
    EXPECT_EQ(check.altered(), 0u) << m.summary();
    EXPECT_LE(check.lost(), kMaxLost) << m.summary();
    EXPECT_LE(m.silence, kMaxSilence) << m.summary();
}

INSTANTIATE_TEST_SUITE_P(Profiles, Transfer, testing::ValuesIn(kProfiles),
                         [](const testing::TestParamInfo<ProfileCase> &info) {
                             return std::string(info.param.profile);
                         });

// The lock-step profiles, whose host waits in its get for the realtime side.
class ServerDeath : public e2e::ClientTest, public testing::WithParamInterface<const char *> {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        use_profile(GetParam());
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
    const auto pattern = zulo::test::make_pattern(20 * kRate, kChannels);
    zulopw_client *c = create("zulo-e2e-server-death");
    ASSERT_NE(c, nullptr);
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
    const bool fell = out.find("zulopw_get_buffer: the stream is not streaming any more; no write position\n") !=
                      std::string::npos;
    const bool timed_out = out.find("zulopw_get_buffer: no cycle answered for 2000 ms; no write position\n") !=
                           std::string::npos;
    printf("[server death] %s: the host's get returned null %.3f s after the kill (%s)\n", GetParam(), released_after,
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

INSTANTIATE_TEST_SUITE_P(LockStep, ServerDeath, testing::Values("notif_spice", "signal_spice"),
                         [](const testing::TestParamInfo<const char *> &info) { return std::string(info.param); });

} // namespace
