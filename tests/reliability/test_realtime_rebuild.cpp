// SPDX-License-Identifier: MIT
// A host thread inside zulopw_acquire_realtime while the server goes away:
// the rebuild that follows must not destroy the context whose thread
// utilities the host is calling. Another thread reads the pending count
// meanwhile (the race detector sees the teardown's store of it). This binary's own pw_context_get_object
// hands the acquiring thread utilities that stay inside acquire_rt until
// the test lets them go, and its pw_context_destroy notes a destroy of that
// context meanwhile (both pass everything else to PipeWire's own).
#include "reliability_support.h"

#include <pipewire/pipewire.h>
#include <spa/support/thread.h>

#include <dlfcn.h>

#include <cerrno>
#include <cstring>

namespace {

using namespace reliability;

testing::Environment *const session_env =
    testing::AddGlobalTestEnvironment(new Session("reliability_realtime_rebuild"));

thread_local bool slow_utils_here = false; // the acquiring thread only
std::atomic<pw_context *> utils_context{nullptr};
std::atomic<bool> inside_acquire{false}, let_go{false}, destroyed_inside{false};

template <typename F> F next_definition(const char *name) { return reinterpret_cast<F>(dlsym(RTLD_NEXT, name)); }

int slow_acquire_rt(void *, spa_thread *, int)
{
    inside_acquire = true;
    for (const auto end = Clock::now() + std::chrono::seconds(5); !let_go && Clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    inside_acquire = false;
    return -EPERM; // the priority itself is not this test's concern
}

const spa_thread_utils_methods slow_methods = [] {
    spa_thread_utils_methods m{};
    m.version = SPA_VERSION_THREAD_UTILS_METHODS;
    m.acquire_rt = slow_acquire_rt;
    return m;
}();

spa_thread_utils slow_utils{{SPA_TYPE_INTERFACE_ThreadUtils, SPA_VERSION_THREAD_UTILS, {&slow_methods, nullptr}}};

} // namespace

extern "C" void *pw_context_get_object(pw_context *context, const char *type)
{
    static const auto real = next_definition<void *(*)(pw_context *, const char *)>("pw_context_get_object");
    if (slow_utils_here && type && strcmp(type, SPA_TYPE_INTERFACE_ThreadUtils) == 0) {
        utils_context = context;
        return &slow_utils;
    }
    return real(context, type);
}

extern "C" void pw_context_destroy(pw_context *context)
{
    static const auto real = next_definition<void (*)(pw_context *)>("pw_context_destroy");
    if (context == utils_context && inside_acquire)
        destroyed_inside = true;
    real(context);
}

namespace {

TEST(RealtimeBesideARebuild, TheContextOutlivesTheAcquire)
{
    zulo_config_init(nullptr);
    bool created = false, reached = false, destroyed = false;
    uint64_t reconnects = 0;
    {
        QuietStdout quiet; // the loss and the reconnection print their lines
        zulopw_client *c = zulopw_create("reliability", nullptr, nullptr);
        created = c != nullptr;
        if (c) {
            zulopw_start(c);
            // The pending count read without the lock all along, as a game
            // loop does: the teardown's drop of pending audio stores it too.
            std::atomic<bool> reading{true};
            std::thread reader([&] {
                while (reading)
                    zulopw_pending_frames(c);
            });
            std::thread host([&] {
                slow_utils_here = true;
                zulopw_acquire_realtime(c);
            });
            const auto until = Clock::now() + std::chrono::seconds(2);
            while (!inside_acquire && Clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            reached = inside_acquire;
            if (reached) {
                Session::session().kill_server(); // the rebuild's teardown tries meanwhile
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
            let_go = true;
            host.join();
            destroyed = destroyed_inside;
            if (reached) {
                Session::session().restart_server();
                const auto deadline = Clock::now() + std::chrono::seconds(10);
                while (stats_of(c).reconnects == 0 && Clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            reconnects = stats_of(c).reconnects;
            reading = false;
            reader.join();
            returns_within(5.0, "zulopw_destroy", [&] { zulopw_destroy(c); });
        }
    }
    ASSERT_TRUE(created);
    if (!reached)
        GTEST_SKIP() << "the stream's data thread has no realtime priority here: no thread utilities are called";
    EXPECT_FALSE(destroyed) << "the rebuild destroyed the context while a host called its thread utilities";
    EXPECT_EQ(reconnects, 1u) << "the rebuild did not go on once the host left";
}

} // namespace
