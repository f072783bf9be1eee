// SPDX-License-Identifier: MIT
// Server faults on the private session, for every profile a client can be
// created under: the server killed (SIGKILL) in the middle of playback, a
// creation while it is gone, a creation after its restart, and a session
// without WirePlumber, where the stream is never linked. The host's calls
// must return within a bound, with a line that says what happened, and the
// client must go away without leaving threads or descriptors behind, with
// reconnection on (the client is destroyed while it waits for the server)
// and off (the client is dead). test_reconnect.cpp has the server come back.
#include "reliability_support.h"

#include <iostream>

namespace {

using namespace reliability;
using std::chrono::milliseconds;

testing::Environment *const session_env = testing::AddGlobalTestEnvironment(new Session("reliability_server_faults"));

// A host call may take a waiting get's timeout and a second more; stop,
// destroy and creation a few seconds.
constexpr double call_bound_s = ZULOPW_WAIT_TIMEOUT_MS / 1000.0 + 1.0;
constexpr double lifecycle_bound_s = 5.0;

bool lock_step(uint32_t profile) { return profile == 3 || profile == 4; }

// The first whole line of out that holds text, or "".
std::string line_with(const std::string &out, const char *text)
{
    const size_t at = out.find(text);
    if (at == std::string::npos)
        return "";
    const size_t begin = out.rfind('\n', at) + 1; // npos + 1 is 0
    return out.substr(begin, out.find('\n', at) - begin);
}

class ServerFaults : public testing::Test {
protected:
    void SetUp() override { zulo_config_init(nullptr); }
    void TearDown() override
    {
        if (server_changed_)
            Session::session().restart_server(); // the next test finds the whole session again
        zulo_config_init(nullptr);
    }

    zulopw_client *create()
    {
        zulopw_client *c = nullptr;
        returns_within(lifecycle_bound_s, "zulopw_create", [&] { c = zulopw_create("reliability", nullptr, nullptr); });
        return c;
    }

    void stop_and_destroy(zulopw_client *c)
    {
        returns_within(lifecycle_bound_s, "zulopw_stop", [&] { zulopw_stop(c); });
        returns_within(lifecycle_bound_s, "zulopw_destroy", [&] { zulopw_destroy(c); });
    }

    bool server_changed_ = false;
};

// What a host's own get and release give once the stream fell: a failure,
// whatever the profile. The first call that sees the fall says so.
struct AfterFall {
    bool fell = false;    // the library's listener saw the stream fall
    bool get_failed = false;
    bool release_failed = false;
};

AfterFall host_calls_after_fall(zulopw_client *c)
{
    AfterFall r;
    const auto deadline = Clock::now() + std::chrono::duration<double>(lifecycle_bound_s);
    while (!(r.fell = __atomic_load_n(&c->stream_lost, __ATOMIC_ACQUIRE)) && Clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(5));
    returns_within(call_bound_s, "a get after the fall", [&] { r.get_failed = zulopw_get_buffer(c) == nullptr; });
    returns_within(call_bound_s, "a release after the fall",
                   [&] { r.release_failed = zulopw_release_buffer(c, zulopw_format_period_fpc(c)) == -1; });
    return r;
}

// Profile, and reconnection on or off.
class KilledServer : public ServerFaults, public testing::WithParamInterface<std::tuple<uint32_t, bool>> {
protected:
    void SetUp() override
    {
        ServerFaults::SetUp();
        zuloexp_profile = std::get<0>(GetParam());
    }
};

// Killed mid-playback: the stream's fall is reported, waiting gets give up,
// every call returns in time, and stop and destroy go through. Every
// profile's host calls fail from then on: with one line that says why when
// the client does not reconnect, without a line of their own when it does
// (the loss line says it reconnects). With the server gone a creation fails
// with its reason; once it is back a new creation plays our audio again.
TEST_P(KilledServer, KilledMidPlaybackThenAbsentThenRestarted)
{
    const auto [profile, reconnect] = GetParam();
    const Resources before = Resources::now();
    zulo_lines_flush(1000);
    testing::internal::CaptureStdout();
    zulopw_client *c = create();
    if (c)
        zulopw_set_reconnect(c, reconnect);
    bool played = false;
    uint64_t null_gets = 0;
    double longest_ms = 0;
    zulopw_client *while_gone = nullptr;
    AfterFall fall;
    if (c) {
        Host host(c, profile, 10 * 44100);
        zulopw_start(c);
        host.start();
        played = host.wait_cycles(200, lifecycle_bound_s);
        Session::session().kill_server();
        server_changed_ = true;
        std::this_thread::sleep_for(milliseconds(ZULOPW_WAIT_TIMEOUT_MS + 500)); // the host goes on calling
        returns_within(call_bound_s, "the host's last call", [&] { host.stop(); });
        null_gets = host.null_gets();
        longest_ms = host.longest_call_ms();
        fall = host_calls_after_fall(c);
        stop_and_destroy(c);
        while_gone = create();
    }
    zulo_lines_flush(1000); // the deferred lines, the stream's fall among them
    const std::string out = testing::internal::GetCapturedStdout();
    const Resources after = Resources::now();

    ASSERT_NE(c, nullptr) << out.substr(0, 2000);
    EXPECT_TRUE(played) << "the stream ran before the kill";
    EXPECT_TRUE(holds(out, "zuloton: stream ")) << "the stream's fall is reported";
    EXPECT_EQ(holds(out, "; reconnecting"), reconnect) << out.substr(0, 2000);
    EXPECT_TRUE(fall.fell);
    EXPECT_TRUE(fall.get_failed) << "a get after the fall";
    EXPECT_TRUE(fall.release_failed) << "a release after the fall";
    if (profile != 1) // audio_format has no host calls of its own: its rows give their own line
        EXPECT_EQ(count_of(out, "not streaming any more"), reconnect ? 0u : 1u) << out.substr(0, 2000);
    if (lock_step(profile))
        EXPECT_GT(null_gets, 0u) << "waiting gets give up once the server is gone";
    EXPECT_LT(longest_ms, call_bound_s * 1000);
    EXPECT_EQ(while_gone, nullptr);
    EXPECT_TRUE(holds(out, "cannot connect to the PipeWire server"));
    EXPECT_EQ(after.fds, before.fds) << "before: " << before.text() << "; after: " << after.text();
    EXPECT_EQ(after.threads, before.threads) << "before: " << before.text() << "; after: " << after.text();
    std::cout << "[ measured ] " << zuloexp_name_by_profile(profile) << (reconnect ? "" : " (no reconnection)")
              << ": longest host call " << longest_ms
              << " ms, " << null_gets << " null gets after the kill; \"" << line_with(out, "zuloton: stream ")
              << "\"\n";

    Session::session().restart_server();
    server_changed_ = false;
    // A new client plays our audio again: what a second of it lost is bounded
    // against pw-play's second on the same graph.
    zulo::test::within_reference(
        std::string("after the restart, ") + zuloexp_name_by_profile(profile), 64,
        [] { return reference_glitches(1.0); },
        [&]() -> std::optional<zulo::test::GlitchFigures> {
            Heard heard;
            {
                QuietStdout quiet;
                c = create();
                if (c) {
                    Host host(c, profile, 10 * 44100);
                    zulopw_start(c);
                    host.start();
                    host.wait_cycles(50, lifecycle_bound_s);
                    heard = capture_pattern(host.pattern(), 1.0, "restarted");
                    host.stop();
                    stop_and_destroy(c);
                }
            }
            if (!c) {
                ADD_FAILURE() << "a creation after the restart";
                return std::nullopt;
            }
            EXPECT_TRUE(heard.match.found()) << heard.match.summary();
            EXPECT_EQ(heard.match.altered(), 0u) << heard.match.summary();
            return heard.glitches();
        },
        2, kOneSecondReference);
}

INSTANTIATE_TEST_SUITE_P(Profiles, KilledServer, testing::Combine(testing::ValuesIn(playing_profiles()), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<uint32_t, bool>> &info) {
                             return std::string(zuloexp_name_by_profile(std::get<0>(info.param))) +
                                    (std::get<1>(info.param) ? "" : "_no_reconnection");
                         });

class WithoutSessionManager : public ServerFaults, public testing::WithParamInterface<uint32_t> {
protected:
    void SetUp() override
    {
        ServerFaults::SetUp();
        zuloexp_profile = GetParam();
    }
};

// No session manager: the server takes the stream but nobody links it, so
// no cycle ever runs. Creation, start, stop and destroy still return at
// once, and a waiting get gives up after its timeout with a line.
TEST_P(WithoutSessionManager, WithoutWirePlumberNothingWaitsForever)
{
    const uint32_t profile = GetParam();
    Session::session().stop_session_manager();
    server_changed_ = true;
    const Resources before = Resources::now();
    zulo_lines_flush(1000);
    testing::internal::CaptureStdout();
    zulopw_client *c = create();
    uint64_t null_gets = 0, cycles = 0;
    double longest_ms = 0;
    if (c) {
        Host host(c, profile, 44100);
        returns_within(lifecycle_bound_s, "zulopw_start", [&] { zulopw_start(c); });
        host.start();
        std::this_thread::sleep_for(milliseconds(ZULOPW_WAIT_TIMEOUT_MS + 1000));
        returns_within(call_bound_s, "the host's last call", [&] { host.stop(); });
        null_gets = host.null_gets();
        longest_ms = host.longest_call_ms();
        cycles = stats_of(c).cycles;
        stop_and_destroy(c);
    }
    zulo_lines_flush(1000); // the deferred lines, the stream's fall among them
    const std::string out = testing::internal::GetCapturedStdout();
    const Resources after = Resources::now();

    ASSERT_NE(c, nullptr) << out.substr(0, 2000);
    EXPECT_EQ(cycles, 0u) << "an unlinked stream runs no cycle";
    if (lock_step(profile)) {
        EXPECT_GT(null_gets, 0u);
        EXPECT_TRUE(holds(out, "no cycle answered for 2000 ms")) << out.substr(0, 2000);
    }
    EXPECT_LT(longest_ms, call_bound_s * 1000);
    EXPECT_EQ(after.fds, before.fds) << "before: " << before.text() << "; after: " << after.text();
    EXPECT_EQ(after.threads, before.threads) << "before: " << before.text() << "; after: " << after.text();
}

INSTANTIATE_TEST_SUITE_P(Profiles, WithoutSessionManager, testing::ValuesIn(playing_profiles()), profile_name);

} // namespace
