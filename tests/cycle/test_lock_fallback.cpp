// SPDX-License-Identifier: MIT
// A kernel without FUTEX_LOCK_PI2 (before 5.14): pthread_mutex_clocklock on
// the client's priority-inheriting lock fails with EINVAL whenever another
// thread holds it. This binary's own pthread_mutex_clocklock does that while
// `refuse` is set (and passes every call to the C library's otherwise). The
// realtime side and a host's get still wait for a brief hold and give up on
// a long one within their bounds.
#include "duration_us.h"
#include "bounded_call.h"
#include "config_fpc.h"
#include "fake_stream.h"
#include "host_profiles.h"
#include "lock_holder.h"
#include "test_audio.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::atomic<bool> refuse{false};
std::atomic<uint64_t> refused{0};

using ClockLock = int (*)(pthread_mutex_t *, clockid_t, const timespec *);

ClockLock c_library_clocklock()
{
    static const auto real = reinterpret_cast<ClockLock>(dlsym(RTLD_NEXT, "pthread_mutex_clocklock"));
    return real;
}

} // namespace

// An old kernel's answer: what the C library finds without waiting (the
// lock taken, or the caller's own), else EINVAL where it would have waited.
extern "C" int pthread_mutex_clocklock(pthread_mutex_t *lock, clockid_t clock, const timespec *deadline) noexcept
{
    if (!refuse)
        return c_library_clocklock()(lock, clock, deadline);
    const timespec past{0, 0};
    const int rc = c_library_clocklock()(lock, clock, &past);
    if (rc != ETIMEDOUT)
        return rc;
    refused++;
    return EINVAL;
}

namespace {

class OldKernel : public testing::TestWithParam<HostProfile> {
protected:
    OldKernel() { stream.set_requested(fpc); }
    void SetUp() override { refuse = true; }
    void TearDown() override { refuse = false; }

    void *get()
    {
        __atomic_store_n(&buffer_ready, 0, __ATOMIC_SEQ_CST); // as if a cycle had answered
        return GetParam().get(client.get());
    }

    // 186 ms periods: the realtime side waits 46 ms at most, which leaves a
    // loaded machine room to wake the holder of a 1 ms hold.
    static constexpr uint32_t fpc = 8192;
    ConfigFpc config{int32_t(fpc)};
    fake::Stream stream{2, fpc * 4};
    fake::Client client{stream, GetParam().process, GetParam().callback};
};

// The cycle waits out a hold of 1 ms and plays the pending block; beside a
// hold past its wait it plays silence within the bound.
TEST_P(OldKernel, CycleKeepsItsBound)
{
    void *at = get();
    ASSERT_NE(at, nullptr);
    audio::write_frames(at, 0, fpc);
    ASSERT_EQ(GetParam().send(client.get(), int32_t(fpc)), 0);
    {
        // Held until the cycle's wait was refused, then 1 ms more.
        std::promise<void> held;
        auto holder = std::async(std::launch::async, [&, before = refused.load()] {
            pthread_mutex_lock(&client->lock);
            held.set_value();
            for (const auto end = Clock::now() + 2s; refused == before && Clock::now() < end;)
                std::this_thread::yield();
            std::this_thread::sleep_for(1ms);
            pthread_mutex_unlock(&client->lock);
        });
        held.get_future().wait();
        client.cycle();
        holder.get();
    }
    EXPECT_GT(refused.load(), 0u) << "the injection did not take place";
    ASSERT_EQ(stream.queued().size(), 1u);
    EXPECT_EQ(client.stats().lock_busy, 0u) << "a cycle gave up on a lock held 1 ms of its 46 ms";
    EXPECT_EQ(audio::frame_numbers(stream.queued()[0].bytes), audio::run(0, fpc));

    LockHolder holder(&client->lock, 5000ms);
    const auto begin = Clock::now();
    client.cycle();
    EXPECT_LT(us(Clock::now() - begin), us(250ms)) << "a cycle waited past its quarter period";
    EXPECT_EQ(client.stats().lock_busy, 1u);
}

// A host's get beside a brief hold gets its position; beside a hold that
// outlasts ZULOPW_WAIT_TIMEOUT_MS it gives up in time, as on any kernel.
TEST_P(OldKernel, HostGetKeepsItsBound)
{
    {
        LockHolder holder(&client->lock, 50ms);
        // The get's thread holds the lock until its send.
        const bool got = bounded::returns_within(1s, "a get beside a brief hold", [&] {
            return get() != nullptr && GetParam().send(client.get(), 0) == 0;
        });
        EXPECT_TRUE(got);
    }
    LockHolder holder(&client->lock, std::chrono::milliseconds(ZULOPW_WAIT_TIMEOUT_MS) + 5s);
    void *at = client.get();
    audio::stdout_of([&] {
        at = bounded::returns_within(std::chrono::milliseconds(ZULOPW_WAIT_TIMEOUT_MS) + 1s,
                                     "a get beside a lock kept by another thread", [&] { return get(); });
    });
    EXPECT_EQ(at, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Profiles, OldKernel, testing::Values(notif_callback_profile, signal_spice_profile),
                         profile_name);

} // namespace
