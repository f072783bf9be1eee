// SPDX-License-Identifier: MIT
// Reconnection on the private session: the server is killed under a playing
// client and a new one comes up; the same client, never re-created, plays
// the host's pattern on the new sink. Also a server that stays away for 10 s,
// one whose session manager comes later, stop, start and destroy while the
// client is away, reconnection turned off, and restarts in a row with
// nothing growing. The time from the server's answer to the first cycle on it
// is measured and bounded.
//   ZULO_RESTARTS=50 reliability_reconnect --gtest_filter='*InARow*'
#include "reliability_support.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace {

using namespace reliability;
using std::chrono::milliseconds;

testing::Environment *const session_env = testing::AddGlobalTestEnvironment(new Session("reliability_reconnect"));

constexpr double bound_s = 5.0;
// From the server's answer to the first cycle on it (a sanitized client is
// slower, and so is everything around it).
const double first_cycle_bound_s = sanitized() ? 3.0 : 1.0;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Median of (kb[j] - kb[i]) / (j - i) over the pairs i < j whose looks lie
// within band_kb of each other; infinity when no pair does (a growth of more
// than band_kb per look).
double median_slope_within_band(const std::vector<long> &kb, long band_kb)
{
    std::vector<double> slopes;
    for (size_t i = 0; i < kb.size(); i++)
        for (size_t j = i + 1; j < kb.size(); j++)
            if (std::labs(kb[j] - kb[i]) < band_kb)
                slopes.push_back(double(kb[j] - kb[i]) / double(j - i));
    if (slopes.empty())
        return HUGE_VAL;
    std::nth_element(slopes.begin(), slopes.begin() + long(slopes.size() / 2), slopes.end());
    return slopes[slopes.size() / 2];
}

// True when the session's server accepts a connection on its socket.
bool server_answers()
{
    const char *dir = getenv("XDG_RUNTIME_DIR");
    if (!dir)
        return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s/pipewire-0", dir);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

// From its own thread, while the server is away: the instant the server
// answers again, then the instant of the client's first cycle after that.
class ReturnWatch {
public:
    explicit ReturnWatch(const zulopw_client *client) : thread_([this, client] {
        const uint64_t from = stats_of(client).cycles;
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (!quit_ && Clock::now() < deadline) {
            if (!answered_ && server_answers()) {
                answered_at_ = Clock::now();
                answered_ = true;
            }
            if (stats_of(client).cycles > from) {
                cycle_at_ = Clock::now();
                cycled_ = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    })
    {
    }
    ~ReturnWatch()
    {
        quit_ = true;
        thread_.join();
    }
    // Waits at most `seconds` after `since` for the first cycle; true when it came.
    bool wait_cycle(Clock::time_point since, double seconds)
    {
        while (!cycled_ && Clock::now() < since + std::chrono::duration<double>(seconds))
            std::this_thread::sleep_for(milliseconds(1));
        return cycled_;
    }
    // Seconds from `since` to the first cycle (below 0 when it came before).
    double cycle_after(Clock::time_point since) const
    {
        return std::chrono::duration<double>(cycle_at_.load() - since).count();
    }
    // Seconds from the server's answer to the first cycle.
    std::optional<double> answer_to_cycle() const
    {
        if (!answered_ || !cycled_)
            return std::nullopt;
        return std::chrono::duration<double>(cycle_at_.load() - answered_at_.load()).count();
    }

private:
    std::atomic<bool> quit_{false}, answered_{false}, cycled_{false};
    std::atomic<Clock::time_point> answered_at_{}, cycle_at_{};
    std::thread thread_;
};

// How long a reconnection took: from the server's answer to the client's
// first cycle, and from the whole session's answer (server, session manager
// and sink: the script's return) to it.
struct Return {
    std::optional<double> from_server;
    std::optional<double> from_session;
    bool reconnected() const { return from_session.has_value(); }
    std::string text() const
    {
        auto ms = [](const std::optional<double> &s) { return s ? std::to_string(int(*s * 1000)) + " ms" : "-"; };
        return "first cycle " + ms(from_server) + " after the server answered, " + ms(from_session) +
               " after the whole session did";
    }
};

class Reconnect : public testing::Test {
protected:
    void SetUp() override { zulo_config_init(nullptr); }
    void TearDown() override
    {
        if (server_changed_)
            Session::session().restart_server();
        zulo_config_init(nullptr);
    }

    zulopw_client *create(uint32_t profile)
    {
        zuloexp_profile = profile;
        zulopw_client *c = nullptr;
        returns_within(bound_s, "zulopw_create", [&] { c = zulopw_create("reliability-reconnect", nullptr, nullptr); });
        return c;
    }
    void kill_server()
    {
        Session::session().kill_server();
        server_changed_ = true;
    }
    // A whole new session, and how long the client took to play on it.
    Return restart_and_time(const zulopw_client *c)
    {
        ReturnWatch watch(c);
        Session::session().restart_server();
        server_changed_ = false;
        const auto ready = Clock::now();
        Return r;
        if (watch.wait_cycle(ready, first_cycle_bound_s + 1.0)) {
            r.from_server = watch.answer_to_cycle();
            r.from_session = watch.cycle_after(ready);
        }
        return r;
    }

    bool server_changed_ = false;
};

// Per profile: killed mid-play, a new session a moment later. The same
// client plays the host's pattern on the new sink, unchanged, in order and
// once, within the bound; one line at the loss and one at the reconnection.
class ReconnectProfiles : public Reconnect, public testing::WithParamInterface<uint32_t> {};

TEST_P(ReconnectProfiles, KilledServerTheSameClientPlaysOnTheNextOne)
{
    const uint32_t profile = GetParam();
    zulo::test::within_reference(
        std::string("after a restart, ") + zuloexp_name_by_profile(profile), 64,
        [] { return reference_glitches(1.0); },
        [&]() -> std::optional<zulo::test::GlitchFigures> {
            zulo_lines_flush(1000);
            testing::internal::CaptureStdout();
            zulopw_client *c = create(profile);
            if (!c) {
                zulo_lines_flush(1000);
                std::cout << testing::internal::GetCapturedStdout();
                ADD_FAILURE() << "no client";
                return std::nullopt;
            }
            Heard heard;
            Return back_in;
            zulopw_stats lost{}, back{};
            uint64_t null_gets = 0, sent = 0;
            double longest_ms = 0;
            {
                Host host(c, profile, 10 * 44100);
                zulopw_start(c);
                host.start();
                const bool played = host.wait_cycles(100, bound_s);
                kill_server();
                std::this_thread::sleep_for(milliseconds(500)); // the host goes on calling
                lost = stats_of(c);
                back_in = restart_and_time(c);
                back = stats_of(c);
                {
                    QuietStdout quiet; // a cycle without audio prints a line
                    heard = capture_pattern(host.pattern(), 1.0, "reconnected");
                }
                returns_within(bound_s, "the host's last call", [&] { host.stop(); });
                null_gets = host.null_gets();
                longest_ms = host.longest_call_ms();
                sent = host.frames_sent();
                EXPECT_TRUE(played) << "the stream ran before the kill";
            }
            returns_within(bound_s, "zulopw_stop", [&] { zulopw_stop(c); });
            const zulopw_stats end = stats_of(c);
            const uint64_t pending = uint64_t(c->write_pos / c->format->stride);
            returns_within(bound_s, "zulopw_destroy", [&] { zulopw_destroy(c); });
            zulo_lines_flush(1000); // the deferred lines, the loss and the reconnection among them
            const std::string out = testing::internal::GetCapturedStdout();

            EXPECT_EQ(lost.connected, 0u);
            EXPECT_TRUE(back_in.reconnected()) << "no cycle on the new server; " << out.substr(0, 3000);
            EXPECT_LT(back_in.from_server.value_or(0), first_cycle_bound_s);
            EXPECT_EQ(back.connected, 1u);
            EXPECT_EQ(end.reconnects, 1u);
            EXPECT_EQ(count_of(out, "; reconnecting\n"), 1u) << out.substr(0, 3000);
            EXPECT_EQ(count_of(out, "zuloton: reconnected"), 1u) << out.substr(0, 3000);
            EXPECT_FALSE(holds(out, "not streaming any more")) << "no line per call during the loss";
            if (profile == 3 || profile == 4)
                EXPECT_GT(null_gets, 0u) << "lock-step gets return null while the server is away";
            if (profile >= 2 && profile <= 4) // every frame the library took played, was dropped at the loss, or waits
                EXPECT_EQ(sent, end.frames_played + end.dropped_frames + pending)
                    << end.frames_played << " played, " << end.dropped_frames << " dropped, " << pending << " pending";
            EXPECT_LT(longest_ms, 1000.0) << "no host call waits for the server (a get gives up after 2 s)";
            EXPECT_TRUE(heard.match.found()) << heard.match.summary();
            EXPECT_EQ(heard.match.altered(), 0u) << heard.match.summary();
            EXPECT_EQ(heard.match.repeated(), 0u) << heard.match.summary();
            std::cout << "[ measured ] " << zuloexp_name_by_profile(profile) << ": " << back_in.text() << "; "
                      << null_gets
                      << " null gets, longest host call " << longest_ms << " ms, " << end.dropped_frames
                      << " frames dropped at the loss\n";
            return heard.glitches();
        },
        2, kOneSecondReference);
}

INSTANTIATE_TEST_SUITE_P(Profiles, ReconnectProfiles, testing::ValuesIn(playing_profiles()), profile_name);

// Away for 10 s: the attempts go on at their longest interval, and the
// client plays within the bound once the session is back.
TEST_F(Reconnect, ServerAwayForTenSeconds)
{
    const Resources before = Resources::now();
    Return back_in;
    zulopw_stats away{}, end{};
    {
        QuietStdout quiet;
        zulopw_client *c = create(3);
        ASSERT_NE(c, nullptr);
        Host host(c, 3, 44100);
        zulopw_start(c);
        host.start();
        host.wait_cycles(50, bound_s);
        kill_server();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        away = stats_of(c);
        back_in = restart_and_time(c);
        host.wait_cycles(100, bound_s);
        host.stop();
        end = stats_of(c);
        returns_within(bound_s, "zulopw_destroy", [&] { zulopw_destroy(c); });
    }
    const Resources after = Resources::now();
    EXPECT_EQ(away.connected, 0u);
    ASSERT_TRUE(back_in.reconnected()) << "no cycle on the new server";
    EXPECT_LT(back_in.from_server.value_or(0), first_cycle_bound_s);
    EXPECT_EQ(end.reconnects, 1u);
    EXPECT_GT(end.frames_played, away.frames_played) << "the host's audio plays again";
    EXPECT_EQ(after.fds, before.fds) << "before: " << before.text() << "; after: " << after.text();
    EXPECT_EQ(after.threads, before.threads) << "before: " << before.text() << "; after: " << after.text();
    std::cout << "[ measured ] away 10 s: " << back_in.text() << "\n";
}

// The server comes back before its session manager: the rebuilt stream
// waits unlinked (no cycle, host calls still fail at once), and plays as
// soon as the session manager links it.
TEST_F(Reconnect, SessionManagerComesAfterTheServer)
{
    std::optional<double> from_call, from_ready;
    uint64_t unlinked_cycles = 0, unlinked_blocks = 0;
    zulopw_stats end{};
    zulo_lines_flush(1000);
    testing::internal::CaptureStdout();
    zulopw_client *c = create(2);
    if (c) {
        QuietStdout quiet;
        Host host(c, 2, 44100);
        zulopw_start(c);
        host.start();
        host.wait_cycles(50, bound_s);
        kill_server();
        std::this_thread::sleep_for(milliseconds(300));
        Session::session().restart_server_alone();
        const uint64_t cycles = stats_of(c).cycles, blocks = host.blocks();
        std::this_thread::sleep_for(milliseconds(1500)); // long past the attempts' first intervals
        unlinked_cycles = stats_of(c).cycles - cycles;
        unlinked_blocks = host.blocks() - blocks;
        {
            ReturnWatch watch(c);
            const auto called = Clock::now();
            Session::session().start_session_manager();
            server_changed_ = false;
            const auto ready = Clock::now();
            if (watch.wait_cycle(ready, first_cycle_bound_s + 1.0)) {
                from_call = watch.cycle_after(called);
                from_ready = watch.cycle_after(ready);
            }
        }
        host.wait_cycles(100, bound_s);
        host.stop();
        end = stats_of(c);
        returns_within(bound_s, "zulopw_destroy", [&] { zulopw_destroy(c); });
    }
    zulo_lines_flush(1000); // the deferred lines, the loss and the reconnection among them
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(c, nullptr) << out;
    EXPECT_EQ(unlinked_cycles, 0u) << "an unlinked stream runs no cycle";
    EXPECT_EQ(unlinked_blocks, 0u) << "no host block is taken before the stream streams";
    ASSERT_TRUE(from_ready.has_value()) << "no cycle once the session manager came";
    EXPECT_LT(*from_ready, first_cycle_bound_s);
    EXPECT_EQ(end.reconnects, 1u);
    EXPECT_EQ(end.connected, 1u);
    std::cout << "[ measured ] session manager later: first cycle " << int(*from_call * 1000)
              << " ms after it was started, " << int(*from_ready * 1000) << " ms after it made the sink the default\n";
}

// Stop, start and destroy while the client is away: during the backoff (no
// server) and while a rebuilt stream waits to be linked (server without
// session manager). Each returns at once, and the destroy leaves the
// process's descriptors and threads as they were before the creation.
struct AwayCase {
    const char *name;
    bool server_back; // without its session manager
    bool stop, start; // before the destroy
};

const AwayCase away_cases[] = {
    {"destroy_in_backoff", false, false, false},       {"stop_destroy_in_backoff", false, true, false},
    {"stop_start_destroy_in_backoff", false, true, true}, {"destroy_unlinked", true, false, false},
    {"stop_destroy_unlinked", true, true, false},      {"stop_start_destroy_unlinked", true, true, true},
};

class ReconnectAway : public Reconnect, public testing::WithParamInterface<AwayCase> {};

TEST_P(ReconnectAway, LifecycleCallsReturnAndLeaveNothing)
{
    const AwayCase &ac = GetParam();
    const Resources before = Resources::now();
    double longest_s = 0;
    {
        QuietStdout quiet;
        zulopw_client *c = create(3);
        ASSERT_NE(c, nullptr);
        Host host(c, 3, 44100);
        zulopw_start(c);
        host.start();
        host.wait_cycles(50, bound_s);
        kill_server();
        if (ac.server_back)
            Session::session().restart_server_alone();
        std::this_thread::sleep_for(milliseconds(400)); // some attempts
        auto timed = [&](const char *what, auto f) {
            const auto t0 = Clock::now();
            returns_within(bound_s, what, f);
            longest_s = std::max(longest_s, seconds_since(t0));
        };
        if (ac.stop)
            timed("zulopw_stop", [&] { zulopw_stop(c); });
        if (ac.start)
            timed("zulopw_start", [&] { zulopw_start(c); });
        std::this_thread::sleep_for(milliseconds(100));
        host.stop();
        timed("zulopw_destroy", [&] { zulopw_destroy(c); });
    }
    const Resources after = Resources::now();
    EXPECT_LT(longest_s, 1.0) << "a lifecycle call waited for the server";
    EXPECT_EQ(after.fds, before.fds) << "before: " << before.text() << "; after: " << after.text();
    EXPECT_EQ(after.threads, before.threads) << "before: " << before.text() << "; after: " << after.text();
}

INSTANTIATE_TEST_SUITE_P(Cases, ReconnectAway, testing::ValuesIn(away_cases),
                         [](const testing::TestParamInfo<AwayCase> &info) { return std::string(info.param.name); });

// Restarts in a row under the default profile with a host playing: each one
// reconnects within the bound, and descriptors, threads and heap stay flat.
// ZULO_RESTARTS sets how many (default 10).
TEST_F(Reconnect, RestartsInARowLeaveNothingBehind)
{
    const long restarts = env_long("ZULO_RESTARTS", 10);
    std::vector<double> server_ms, session_ms;
    Resources warm, end;
    std::vector<long> heap_kb; // after each restart
    long most_fds = 0, most_threads = 0;
    zulopw_stats stats{};
    long missed = 0;
    {
        QuietStdout quiet;
        zulopw_client *c = create(3);
        ASSERT_NE(c, nullptr);
        Host host(c, 3, 44100);
        zulopw_start(c);
        host.start();
        host.wait_cycles(50, bound_s);
        for (long i = 0; i <= restarts; i++) { // the first one settles what PipeWire keeps for good
            kill_server();
            std::this_thread::sleep_for(milliseconds(100));
            const Return r = restart_and_time(c);
            host.wait_cycles(20, bound_s);
            if (i == 0) {
                warm = Resources::now();
                continue;
            }
            if (r.from_server && r.from_session) {
                server_ms.push_back(*r.from_server * 1000);
                session_ms.push_back(*r.from_session * 1000);
            } else {
                missed++;
            }
            const Resources now = Resources::now();
            heap_kb.push_back(now.heap_kb);
            most_fds = std::max(most_fds, now.fds);
            most_threads = std::max(most_threads, now.threads);
        }
        end = Resources::now();
        host.stop();
        stats = stats_of(c);
        returns_within(bound_s, "zulopw_destroy", [&] { zulopw_destroy(c); });
    }
    auto figures = [](std::vector<double> ms) {
        std::sort(ms.begin(), ms.end());
        return ms.empty() ? std::string("-")
                          : "median " + std::to_string(int(ms[ms.size() / 2])) + " ms, worst " +
                                std::to_string(int(ms.back())) + " ms";
    };
    const double worst = server_ms.empty() ? -1 : *std::max_element(server_ms.begin(), server_ms.end());
    std::cout << "[ measured ] " << restarts << " restarts: first cycle after the server answered: "
              << figures(server_ms) << "; after the whole session answered: " << figures(session_ms)
              << "; after the first restart: " << warm.text() << "; at the end: " << end.text()
              << "; between restarts at most " << most_fds << " fds, " << most_threads << " threads; "
              << stats.dropped_frames << " frames dropped at the losses; heap kB after each:";
    for (long kb : heap_kb)
        std::cout << ' ' << kb;
    std::cout << '\n';

    EXPECT_EQ(missed, 0) << "every restart reconnected";
    EXPECT_EQ(stats.reconnects, uint64_t(restarts + 1));
    EXPECT_LT(worst, first_cycle_bound_s * 1000);
    EXPECT_EQ(end.fds, warm.fds);
    EXPECT_EQ(end.threads, warm.threads);
    EXPECT_EQ(most_fds, warm.fds) << "no restart leaves a descriptor behind";
    EXPECT_EQ(most_threads, warm.threads);
    // PipeWire holds a block of about 700 kB after some restarts and not
    // after others, so the looks fall in two bands and the first look may be
    // in either. The growth per restart is the median slope over pairs of
    // looks in the same band; a leak raises both bands alike.
    if (!sanitized() && heap_kb.size() >= 3) {
        const double slope = median_slope_within_band(heap_kb, 512);
        std::cout << "[ measured ] heap growth per restart: " << slope << " kB\n";
        EXPECT_LT(slope, 8.0) << "heap grew over the restarts";
    }
}

// Reconnection turned off: a loss is final. Host calls fail (one line),
// nothing is rebuilt when the server is back, and the destroy goes through.
TEST_F(Reconnect, TurnedOffALossIsFinal)
{
    zulo_lines_flush(1000);
    testing::internal::CaptureStdout();
    zulopw_client *c = create(3);
    zulopw_stats end{};
    uint64_t blocks_after = 0;
    if (c) {
        EXPECT_EQ(zulopw_set_reconnect(c, 0), 0);
        Host host(c, 3, 44100);
        zulopw_start(c);
        host.start();
        host.wait_cycles(50, bound_s);
        kill_server();
        std::this_thread::sleep_for(milliseconds(200));
        Session::session().restart_server();
        server_changed_ = false;
        const uint64_t blocks = host.blocks();
        std::this_thread::sleep_for(milliseconds(1500));
        blocks_after = host.blocks() - blocks;
        host.stop();
        end = stats_of(c);
        returns_within(bound_s, "zulopw_destroy", [&] { zulopw_destroy(c); });
    }
    zulo_lines_flush(1000); // the deferred lines, the loss and the reconnection among them
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(c, nullptr) << out;
    EXPECT_EQ(end.reconnects, 0u);
    EXPECT_EQ(end.connected, 0u);
    EXPECT_EQ(blocks_after, 0u) << "no host block is taken after the loss";
    EXPECT_EQ(count_of(out, "not streaming any more"), 1u) << out.substr(0, 3000);
    EXPECT_FALSE(holds(out, "reconnect")) << out.substr(0, 3000);
}

} // namespace
