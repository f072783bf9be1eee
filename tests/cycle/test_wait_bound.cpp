// SPDX-License-Identifier: MIT
// How long a cycle waits, for a host that does not answer its turn or for a
// lock a host keeps: a quarter of the graph's cycle (the buffer's
// `requested` at the client's rate) or of the client's period (fpc / rate),
// whichever is shorter, for all of the cycle's waits together. On the client's own graph that is the quarter period
// of the lock-step; on a graph forced to a shorter quantum the cycle's
// quarter, so that the graph's other nodes keep their cycle.
#include "fake_stream.h"
#include "host_profiles.h"
#include "duration_us.h"
#include "test_audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t rate = 44100;
constexpr int cycles = 15;

struct Graph {
    const char *name;
    int32_t fpc;
    uint32_t requested; // the graph's cycle in the client's frames
};

const Graph graphs[] = {
    {"cycle_of_fpc", 256, 256},
    {"cycle_shorter_than_fpc", 4096, 256}, // a low-latency program forced the quantum down
    {"cycle_longer_than_fpc", 256, 4096},  // a forced quantum above fpc
};

// What a cycle costs beside its waits: the fake stream records every chunk,
// which a sanitized build makes slow.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr auto cycle_cost = std::chrono::milliseconds(12); // still short of the 23 ms of a wrong bound
#else
constexpr auto cycle_cost = std::chrono::milliseconds(1);
#endif

void PrintTo(const Graph &g, std::ostream *os) { *os << g.name; }

std::chrono::nanoseconds frames_time(uint32_t frames)
{
    return std::chrono::nanoseconds(int64_t(frames) * 1000000000 / rate);
}

class WaitBound : public testing::TestWithParam<std::tuple<HostProfile, Graph>> {
protected:
    WaitBound()
    {
        __atomic_store_n(&buffer_ready, 0, __ATOMIC_SEQ_CST);
        zulo_config->fpc = graph().fpc;
        client = std::make_unique<fake::Client>(stream, profile().process, profile().callback);
        zulo_config->fpc = 64;
        stream.set_requested(graph().requested);
    }

    const HostProfile &profile() const { return std::get<0>(GetParam()); }
    const Graph &graph() const { return std::get<1>(GetParam()); }

    // What one wait may last.
    std::chrono::nanoseconds bound() const
    {
        return frames_time(std::min(uint32_t(graph().fpc), graph().requested)) / 4;
    }

    // The duration of each of `cycles` cycles, sorted.
    std::vector<Clock::duration> timed_cycles()
    {
        std::vector<Clock::duration> took;
        audio::stdout_of([&] {
            for (int i = 0; i < cycles; i++) {
                const auto start = Clock::now();
                client->cycle();
                took.push_back(Clock::now() - start);
            }
        });
        std::sort(took.begin(), took.end());
        return took;
    }

    // Every cycle waited its waits out (the lock-step is kept as long as
    // the bound allows), and the quickest not much longer (a busy machine
    // only lengthens cycles): a wait sized by the longer of cycle and period
    // would take 16 times the bound here (23 ms), every time.
    void expect_waits(int waits)
    {
        const std::vector<Clock::duration> took = timed_cycles();
        const auto least = waits * bound() * 9 / 10;
        // In microseconds: gtest prints a duration as its bytes.
        EXPECT_GE(us(took.front()), us(least)) << "a cycle gave up before its bound";
        EXPECT_LT(us(took.front()), us(waits * bound() + cycle_cost))
            << "every cycle waited past the bound of " << us(bound()) << " us";
        EXPECT_EQ(stream.queued().size(), size_t(cycles)) << "every cycle queued its buffer";
    }

    fake::Stream stream{2, 16384};
    std::unique_ptr<fake::Client> client;
};

using HostAbsent = WaitBound;

// No host at all: each cycle hands the turn and waits for it in vain.
TEST_P(HostAbsent, TurnWaitEndsAtTheBound)
{
    expect_waits(1);
    EXPECT_EQ(client->stats().host_late, uint64_t(cycles));
}

using LockKept = WaitBound;

// A host keeps the client's lock throughout: the cycle's wait for the lock
// ends at the bound, and the lock-step callback's wait for its turn, which
// shares the cycle's deadline, adds nothing.
TEST_P(LockKept, LockWaitEndsAtTheBound)
{
    std::atomic<bool> held{false}, done{false};
    std::thread host([&] {
        pthread_mutex_lock(&(*client)->lock);
        held = true;
        while (!done)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        pthread_mutex_unlock(&(*client)->lock);
    });
    while (!held)
        std::this_thread::yield();
    expect_waits(1);
    done = true;
    host.join();
    EXPECT_EQ(client->stats().lock_busy, uint64_t(cycles));
}

std::string case_name(const testing::TestParamInfo<std::tuple<HostProfile, Graph>> &info)
{
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Graphs, HostAbsent,
                         testing::Combine(testing::ValuesIn(lock_step_profiles), testing::ValuesIn(graphs)),
                         case_name);

const HostProfile locking_profiles[] = {notif_callback_profile, notif_spice_profile, signal_spice_profile,
                                        twin_cursor_profile};
INSTANTIATE_TEST_SUITE_P(Graphs, LockKept,
                         testing::Combine(testing::ValuesIn(locking_profiles), testing::ValuesIn(graphs)),
                         case_name);

} // namespace
