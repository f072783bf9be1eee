// SPDX-License-Identifier: MIT
// Calls out of order on a client that really plays on the private session:
// a second creation, start and stop twice, every call after destroy, and a
// stop or destroy between a get and its release, on the thread that holds
// the write position. Each returns within a bound with its documented result.
#include "reliability_support.h"

namespace {

using namespace reliability;

testing::Environment *const session_env = testing::AddGlobalTestEnvironment(new Session("reliability_live_misuse"));

constexpr double bound_s = 5.0;

bool holds(const std::string &out, const char *text) { return out.find(text) != std::string::npos; }

class LiveMisuse : public ProfileTest {};

// What one call printed, the call bounded in time; deferred lines of
// earlier calls are flushed out of the way first, those of the call into it.
template <typename F> std::string printed_within(const char *what, F f)
{
    zulo_lines_flush(1000);
    testing::internal::CaptureStdout();
    returns_within(bound_s, what, f);
    zulo_lines_flush(1000);
    return testing::internal::GetCapturedStdout();
}

TEST_P(LiveMisuse, LifecycleOutOfOrder)
{
    const uint32_t profile = GetParam();
    zulopw_client *c = nullptr;
    printed_within("zulopw_create", [&] { c = zulopw_create("reliability", nullptr, nullptr); });
    ASSERT_NE(c, nullptr);

    zulopw_client *second = c;
    EXPECT_TRUE(holds(printed_within("a second zulopw_create",
                                     [&] { second = zulopw_create("reliability", nullptr, nullptr); }),
                      "a client exists already"));
    EXPECT_EQ(second, nullptr);

    {
        QuietStdout quiet; // the handshake profiles report every cycle without audio
        Host host(c, profile, 44100);
        returns_within(bound_s, "zulopw_start twice", [&] {
            zulopw_start(c);
            zulopw_start(c);
        });
        host.start();
        EXPECT_TRUE(host.wait_cycles(50, bound_s)) << "plays after two starts";
        host.stop(); // the host's writer is quiet, the stream plays on
        returns_within(bound_s, "zulopw_start while it plays", [&] { zulopw_start(c); });
        host.start();
        EXPECT_TRUE(host.wait_cycles(50, bound_s)) << "plays on after a start while playing";
        host.stop();
        returns_within(bound_s, "zulopw_stop twice", [&] {
            zulopw_stop(c);
            zulopw_stop(c);
        });
        returns_within(bound_s, "zulopw_start after a stop", [&] { zulopw_start(c); });
        host.start();
        EXPECT_TRUE(host.wait_cycles(50, bound_s)) << "plays again after the stop";
        host.stop();
        returns_within(bound_s, "zulopw_destroy twice", [&] {
            zulopw_destroy(c);
            zulopw_destroy(c);
        });
    }

    EXPECT_EQ(printed_within("zulopw_stop after destroy", [&] { zulopw_stop(c); }), "");
    EXPECT_TRUE(holds(printed_within("zulopw_start after destroy", [&] { zulopw_start(c); }), "no client"));
    void *position = c;
    EXPECT_TRUE(holds(printed_within("a get after destroy", [&] { position = zulopw_get_buffer(c); }),
                      "zulopw_get_buffer"));
    EXPECT_EQ(position, nullptr);
    intptr_t released = 0;
    EXPECT_TRUE(holds(printed_within("a release after destroy", [&] { released = zulopw_release_buffer(c, 64); }),
                      "zulopw_release_buffer"));
    EXPECT_EQ(released, -1);

    printed_within("zulopw_create after destroy", [&] { c = zulopw_create("reliability", nullptr, nullptr); });
    ASSERT_NE(c, nullptr) << "destroy leaves nothing that stops a new client";
    printed_within("zulopw_destroy", [&] { zulopw_destroy(c); });
}

// The thread between a get and its release holds the lock that the process
// callback waits for; a stop or destroy from that thread must not wait for
// the callback in turn. The open position is let go with a line, and a
// release afterwards gets its own line.
class LockHeldMisuse : public LiveMisuse {};

TEST_P(LockHeldMisuse, StopOrDestroyBetweenGetAndRelease)
{
    const uint32_t profile = GetParam();
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroy" : "stop");
        zulopw_client *c = nullptr;
        std::string out = printed_within("zulopw_create", [&] { c = zulopw_create("reliability", nullptr, nullptr); });
        ASSERT_NE(c, nullptr) << out;
        {
            QuietStdout quiet;
            Host host(c, profile, 44100);
            returns_within(bound_s, "zulopw_start", [&] { zulopw_start(c); });
            host.start();
            EXPECT_TRUE(host.wait_cycles(50, bound_s));
            host.stop();
        }
        // One thread from the get to the late release, as a host's audio thread.
        void *position = nullptr;
        intptr_t released = 0;
        out = printed_within(destroy ? "a get, zulopw_destroy, a release" : "a get, zulopw_stop, a release", [&] {
            position = zulopw_get_buffer(c);
            std::this_thread::sleep_for(std::chrono::milliseconds(20)); // a cycle comes and waits for the lock
            destroy ? zulopw_destroy(c) : zulopw_stop(c);
            released = zulopw_release_buffer(c, 64);
        });
        EXPECT_NE(position, nullptr);
        EXPECT_TRUE(holds(out, "a write position was still open")) << out;
        EXPECT_EQ(released, -1);
        EXPECT_TRUE(holds(out, destroy ? "zulopw_release_buffer: no client" : "no write position is open")) << out;
        if (!destroy) {
            QuietStdout quiet;
            Host host(c, profile, 44100);
            returns_within(bound_s, "zulopw_start after it", [&] { zulopw_start(c); });
            host.start();
            EXPECT_TRUE(host.wait_cycles(50, bound_s)) << "plays again";
            host.stop();
            EXPECT_GT(host.blocks(), 0u) << "no get had a position after the stop: its lock stayed taken";
            returns_within(bound_s, "zulopw_destroy", [&] { zulopw_destroy(c); });
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Profiles, LiveMisuse, testing::ValuesIn(playing_profiles()), profile_name);
// The profiles whose get hands the host the client's lock.
INSTANTIATE_TEST_SUITE_P(Profiles, LockHeldMisuse, testing::Values(2u, 3u, 4u), profile_name);

} // namespace
