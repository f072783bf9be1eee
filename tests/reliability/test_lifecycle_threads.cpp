// SPDX-License-Identifier: MIT
// Lifecycle calls from two host threads at once (a host's audio thread and
// its UI thread at quit) on a client that plays on the private session:
// destroy beside destroy, stop or start, the two released together. One
// destroy owns the teardown, the other call returns promptly, and afterwards
// the client is gone whole: start and stop return at once, a new client can
// be made. Calls of a thread still busy with the destroyed client while the
// next one is made leave that one as it should be.
#include "reliability_support.h"

#include <functional>

namespace {

using namespace reliability;

testing::Environment *const session_env =
    testing::AddGlobalTestEnvironment(new Session("reliability_lifecycle_threads"));

// A destroy waits for another thread's send at most ZULOPW_WAIT_TIMEOUT_MS;
// nothing here keeps a position open, so this is a wide bound.
constexpr double bound_s = double(ZULOPW_WAIT_TIMEOUT_MS) / 1000 + 3;

// Two threads wait here for each other and go on together.
class Barrier {
public:
    void arrive_and_wait()
    {
        arrived_.fetch_add(1);
        while (arrived_.load() < 2) {
        }
    }

private:
    std::atomic<int> arrived_{0};
};

struct Pair {
    const char *name;
    std::function<int(zulopw_client *)> other; // beside the destroy
};

const Pair pairs[] = {
    {"destroy", zulopw_destroy},
    {"stop", zulopw_stop},
    {"start", zulopw_start},
};

class LifecycleThreads : public ProfileTest {
protected:
    // A client created, started and through its first cycles.
    static zulopw_client *playing_client()
    {
        zulopw_client *c = nullptr;
        returns_within(bound_s, "zulopw_create and zulopw_start", [&] {
            c = zulopw_create("reliability", nullptr, nullptr);
            if (c)
                zulopw_start(c);
        });
        const auto deadline = Clock::now() + std::chrono::seconds(2);
        while (c && stats_of(c).cycles == 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return c;
    }
};

// Rounds per profile, the three pairs in turn (ZULO_LIFECYCLE_ROUNDS, default 30).
TEST_P(LifecycleThreads, DestroyBesideAnotherCall)
{
    const long rounds = env_long("ZULO_LIFECYCLE_ROUNDS", 30);
    QuietStdout quiet; // every creation prints its banner
    for (long round = 0; round < rounds; round++) {
        const Pair &pair = pairs[size_t(round) % std::size(pairs)];
        SCOPED_TRACE(std::string("round ") + std::to_string(round) + ", destroy beside " + pair.name);
        zulopw_client *c = playing_client();
        ASSERT_NE(c, nullptr) << "the last round left something that stops a new client";
        ASSERT_GT(stats_of(c).cycles, 0u) << "the client never played";
        Barrier together;
        int destroyed = -1, other = -1;
        returns_within(bound_s, "zulopw_destroy beside another lifecycle call", [&] {
            std::thread beside([&] {
                together.arrive_and_wait();
                other = pair.other(c);
            });
            together.arrive_and_wait();
            destroyed = zulopw_destroy(c);
            beside.join();
        });
        EXPECT_EQ(destroyed, 0);
        EXPECT_EQ(other, 0);
        EXPECT_EQ(c->loop, nullptr);
        EXPECT_EQ(c->stream, nullptr);
        EXPECT_EQ(c->sbuf, nullptr);
        EXPECT_EQ(c->waiters, 0);
        // Calls after the destroy return at once.
        returns_within(0.5, "zulopw_start and zulopw_stop after zulopw_destroy", [&] {
            EXPECT_EQ(zulopw_start(c), 0);
            EXPECT_EQ(zulopw_stop(c), 0);
            EXPECT_EQ(zulopw_destroy(c), 0);
        });
        if (testing::Test::HasFailure())
            break;
    }
}

// A host thread still calling into the destroyed client while the next one
// is created (its calls fail at once, until the record is the new client's):
// it leaves the new client's count of threads inside a call as it found it,
// so the new client's destroy does not wait for a thread that is not there.
// A late send on a client whose destroy stopped waiting for it leaves its
// count at the same moment; this makes that moment frequent.
TEST_P(LifecycleThreads, CallsOfTheOldClientBesideTheNextCreation)
{
#if defined(__SANITIZE_THREAD__)
    // Once the next client exists the stray calls are calls on it, beside its
    // creation's clearing of the record: the race detector reports those
    // reads. The count this test is about runs under ASan and unsanitized.
    GTEST_SKIP() << "calls beside a creation race its clearing of the record";
#endif
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        zulopw_client *next = nullptr;
        int32_t inside = -1;
        {
            QuietStdout quiet;
            zulopw_client *old = playing_client();
            if (!old)
                break;
            returns_within(bound_s, "zulopw_destroy", [&] { zulopw_destroy(old); });
            std::atomic<bool> stop{false};
            std::thread stray([&] {
                while (!stop) {
                    zulopw_get_buffer(old);
                    zulopw_release_buffer(old, 0);
                }
            });
            next = playing_client();
            stop = true;
            stray.join();
            if (next) {
                inside = __atomic_load_n(&next->waiters, __ATOMIC_SEQ_CST);
                returns_within(bound_s, "the next client's zulopw_destroy", [&] { zulopw_destroy(next); });
            }
        }
        ASSERT_NE(next, nullptr);
        EXPECT_GE(inside, 0) << "a count of threads inside a call below zero"; // a notify callback may be inside
        if (testing::Test::HasFailure())
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Profiles, LifecycleThreads, testing::ValuesIn(playing_profiles()), profile_name);

} // namespace
