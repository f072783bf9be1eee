// SPDX-License-Identifier: MIT
// Soak on the private session. Rounds of create, start, play a few cycles,
// stop, destroy, through every profile in turn, must leave the process's
// descriptors and threads exactly as they were and its memory flat. One long
// playback with every core kept busy counts the silence the library had to
// insert and what reached the sink. Longer versions by hand:
//   ZULO_SOAK_ROUNDS=1000 ZULO_LONG_PLAY_S=300 reliability_soak
#include "reliability_support.h"

#include <sched.h>

#include <algorithm>
#include <iostream>

namespace {

using namespace reliability;

testing::Environment *const session_env = testing::AddGlobalTestEnvironment(new Session("reliability_soak"));

constexpr double bound_s = 5.0;

// Cores this process may run on (fewer than the machine's under taskset).
int cores()
{
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? std::max(1, CPU_COUNT(&set)) : 1;
}

// One round under profile: false when the stream never ran its cycles.
bool round_plays(uint32_t profile)
{
    zuloexp_profile = profile;
    zulopw_client *c = nullptr;
    returns_within(bound_s, "zulopw_create", [&] { c = zulopw_create("reliability-soak", nullptr, nullptr); });
    if (!c)
        return false;
    bool played = false;
    {
        Host host(c, profile, 4096);
        returns_within(bound_s, "zulopw_start", [&] { zulopw_start(c); });
        host.start();
        played = host.wait_cycles(3, bound_s);
        host.stop();
    }
    returns_within(bound_s, "zulopw_stop", [&] { zulopw_stop(c); });
    returns_within(bound_s, "zulopw_destroy", [&] { zulopw_destroy(c); });
    return played;
}

class Soak : public testing::Test {
protected:
    void SetUp() override { zulo_config_init(nullptr); }
    void TearDown() override { zulo_config_init(nullptr); }
};

TEST_F(Soak, RoundsLeaveNothingBehind)
{
    const long rounds = env_long("ZULO_SOAK_ROUNDS", 100);
    const std::vector<uint32_t> &profiles = playing_profiles();
    long silent_rounds = 0;
    Resources warm, end;
    long most_fds = 0, most_threads = 0;
    const auto begin = Clock::now();
    {
        QuietStdout quiet;
        // A first round per profile settles what PipeWire keeps for the
        // process's lifetime (its plugins, the log).
        for (uint32_t profile : profiles)
            silent_rounds += !round_plays(profile);
        warm = Resources::now();
        for (long round = 0; round < rounds; round++) {
            silent_rounds += !round_plays(profiles[size_t(round) % profiles.size()]);
            const Resources now = Resources::now();
            most_fds = std::max(most_fds, now.fds);
            most_threads = std::max(most_threads, now.threads);
        }
        end = Resources::now();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    std::cout << "[ measured ] " << rounds << " rounds in " << seconds << " s; after warm-up: " << warm.text()
              << "; at the end: " << end.text() << "; between rounds at most " << most_fds << " fds, "
              << most_threads << " threads\n";

    EXPECT_EQ(silent_rounds, 0) << "every round plays";
    EXPECT_EQ(end.fds, warm.fds);
    EXPECT_EQ(end.threads, warm.threads);
    EXPECT_EQ(most_fds, warm.fds) << "no round leaves a descriptor behind, even for a while";
    EXPECT_EQ(most_threads, warm.threads);
    if (!sanitized()) {
        // A leaked sample buffer is 1.9 MB, a leaked property set about a
        // kilobyte; 256 kB over the rounds leaves room for malloc's own moods.
        EXPECT_LT(end.heap_kb - warm.heap_kb, 256) << "heap grew over the rounds";
        EXPECT_LT(end.rss_kb - warm.rss_kb, 4096) << "resident memory grew over the rounds";
    }
}

// Every core busy with spinning threads of ordinary priority (as many as
// ZULO_LOAD_THREADS, default one per core) while one client plays for
// ZULO_LONG_PLAY_S seconds under ZULO_LONG_PLAY_PROFILE (default
// notif_spice). The silence counts are reported, not required to be zero:
// they measure this machine under this load. What must hold is that the
// stream kept running, the host's audio arrived unaltered and in order, and
// that nothing hung.
TEST_F(Soak, LongPlaybackUnderLoad)
{
    const long seconds = env_long("ZULO_LONG_PLAY_S", 20);
    const uint32_t profile = uint32_t(env_long("ZULO_LONG_PLAY_PROFILE", 3));
    zuloexp_profile = profile;

    std::atomic<bool> loading{true};
    std::vector<std::thread> load;
    for (long i = 0; i < env_long("ZULO_LOAD_THREADS", cores()); i++)
        load.emplace_back([&] {
            while (loading.load(std::memory_order_relaxed)) {
            }
        });

    zulopw_client *c = nullptr;
    zulopw_stats stats{};
    Heard heard;
    uint64_t null_gets = 0;
    double longest_ms = 0;
    {
        QuietStdout quiet;
        returns_within(bound_s, "zulopw_create", [&] { c = zulopw_create("reliability-long", nullptr, nullptr); });
        if (c) {
            Host host(c, profile, size_t(seconds + 10) * 44100);
            zulopw_start(c);
            host.start();
            host.wait_cycles(50, bound_s);
            heard = capture_pattern(host.pattern(), double(seconds), "long");
            returns_within(bound_s, "the host's last call", [&] { host.stop(); });
            null_gets = host.null_gets();
            longest_ms = host.longest_call_ms();
            stats = stats_of(c);
            returns_within(bound_s, "zulopw_stop", [&] { zulopw_stop(c); });
            returns_within(bound_s, "zulopw_destroy", [&] { zulopw_destroy(c); });
        }
    }
    loading = false;
    for (std::thread &t : load)
        t.join();

    ASSERT_NE(c, nullptr);
    std::cout << "[ measured ] " << seconds << " s of " << zuloexp_name_by_profile(profile) << " with "
              << load.size() << " busy threads: " << stats.cycles << " cycles, " << stats.frames_played
              << " frames played, " << stats.silence_frames << " frames of inserted silence ("
              << stats.overruns << " cycles), " << stats.host_late << " late hosts, " << stats.out_of_buffers
              << " cycles without a buffer, " << null_gets << " null gets, longest host call " << longest_ms
              << " ms; at the sink: " << heard.match.summary() << "\n";

    // Bounds that only a stall or a corruption breaks: how much of the
    // nominal rate this machine keeps under this load is what the line above
    // reports (notif_spice on two loaded cores kept about a third).
    const double nominal_frames = double(seconds) * 44100;
    EXPECT_GT(double(stats.frames_played + stats.silence_frames), nominal_frames * 0.1) << "the stream kept running";
    const zulo::test::CaptureMatch &m = heard.match;
    EXPECT_TRUE(m.found()) << m.summary();
    EXPECT_GT(double(m.matched()), nominal_frames * 0.1) << m.summary();
    // Each channel on its own: a late graph may deliver one channel's block
    // a cycle after the other's, but never a changed sample.
    EXPECT_EQ(m.altered(), 0u) << "samples altered: " << m.summary();
    if (profile >= 2 && profile <= 4) // the cursor profiles replay the ring by design
        EXPECT_EQ(m.repeated(), 0u) << "no sample twice or out of order: " << m.summary();
}

} // namespace
