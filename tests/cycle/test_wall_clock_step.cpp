// SPDX-License-Identifier: MIT
// The library's timed waits against a step of the wall clock. This program
// defines clock_gettime itself: CLOCK_REALTIME reads `wall_step` ahead of the
// kernel's, as if the system time had been set back by that much right after
// each reading. A wait whose deadline came from the wall clock then lasts the
// step longer; waits on the monotonic clock are not touched.
#include "duration_us.h"
#include "fake_stream.h"
#include "test_audio.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::atomic<int64_t> wall_step_s{0};

} // namespace

extern "C" int clock_gettime(clockid_t id, timespec *ts)
{
    const int rc = int(syscall(SYS_clock_gettime, id, ts));
    if (rc == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE))
        ts->tv_sec += time_t(wall_step_s.load(std::memory_order_relaxed));
    return rc;
}

namespace {

constexpr auto step = 5s;

class WallClockStep : public testing::Test {
protected:
    WallClockStep()
    {
        __atomic_store_n(&buffer_ready, 0, __ATOMIC_SEQ_CST);
        wall_step_s = std::chrono::seconds(step).count();
    }
    ~WallClockStep() override { wall_step_s = 0; }

    fake::Stream stream;
    fake::Client client{stream, process_notif_callback, callback_signal_spice};
};

// The realtime side waits a quarter period for a host that never comes.
TEST_F(WallClockStep, RealtimeWaitForTheHostKeepsItsLimit)
{
    const auto begin = Clock::now();
    audio::stdout_of([&] { client.cycle(); });
    EXPECT_LT(us(Clock::now() - begin), us(1s));
    EXPECT_EQ(client.stats().host_late, 1u);
}

// A host's get that no cycle answers gives up after its timeout.
TEST_F(WallClockStep, HostWaitKeepsItsTimeout)
{
    __atomic_store_n(&buffer_ready, 1, __ATOMIC_SEQ_CST);
    const auto begin = Clock::now();
    void *at = &at;
    audio::stdout_of([&] { at = zulopw_get_sbuf_signal_spice(client.get()); });
    EXPECT_EQ(at, nullptr);
    EXPECT_LT(us(Clock::now() - begin), us(std::chrono::milliseconds(ZULOPW_WAIT_TIMEOUT_MS) + 1s));
}

} // namespace
