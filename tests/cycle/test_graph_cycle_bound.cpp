// SPDX-License-Identifier: MIT
// PipeWire's adapter calls a stream's process again, up to 8 times within
// one graph cycle, while the buffers come back short. Every call of the
// cycle carries the same clock time (pw_time.now, the driver's time of the
// cycle); beside a late host they all end their waits by the first call's
// deadline, so the whole graph cycle waits one bound, not eight.
#include "fake_stream.h"
#include "host_profiles.h"
#include "duration_us.h"
#include "test_audio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t rate = 44100;
// A long period, so that one bound (23 ms) stands well above what 8 calls
// cost beside their waits even in a sanitized build, and 8 bounds above both.
constexpr int32_t fpc = 4096;
constexpr int calls_per_cycle = 8;
constexpr int graph_cycles = 6;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr auto call_cost = std::chrono::milliseconds(5); // 8 of them still short of 7 bounds more
#else
constexpr auto call_cost = std::chrono::microseconds(150);
#endif

// A quarter of the period: what one graph cycle may wait for the host.
std::chrono::nanoseconds bound() { return std::chrono::nanoseconds(int64_t(fpc) * 1000000000 / rate / 4); }

struct LateHost {
    const char *name;
    void (*process)(void *);
    void (*callback)(void *);
    bool keeps_lock; // else it never answers its turn
};

const LateHost late_hosts[] = {
    {"notif_spice_absent", process_notif_callback, callback_notif_spice, false},
    {"signal_spice_absent", process_notif_callback, callback_signal_spice, false},
    {"notif_callback_lock_kept", process_notif_callback, nullptr, true},
    {"twin_cursor_lock_kept", process_twin_cursor, nullptr, true},
    {"direct_path_absent", process_spoofed_loop, nullptr, false},
};

void PrintTo(const LateHost &h, std::ostream *os) { *os << h.name; }

class GraphCycleBound : public testing::TestWithParam<LateHost> {
protected:
    GraphCycleBound()
    {
        __atomic_store_n(&buffer_ready, 0, __ATOMIC_SEQ_CST);
        zulo_config->fpc = fpc;
        client = std::make_unique<fake::Client>(stream, GetParam().process, GetParam().callback);
        zulo_config->fpc = 64;
        stream.set_requested(fpc);
    }

    // The longest of graph_cycles graph cycles, each of calls_per_cycle
    // process calls with one clock time.
    Clock::duration longest_graph_cycle()
    {
        Clock::duration longest{};
        audio::stdout_of([&] {
            for (int cycle = 0; cycle < graph_cycles; cycle++) {
                pw_time time{};
                time.now = 1000000000 + int64_t(cycle) * 92879818; // the driver's time of the cycle
                stream.set_time(time);
                const auto start = Clock::now();
                for (int call = 0; call < calls_per_cycle; call++)
                    client->cycle();
                longest = std::max(longest, Clock::now() - start);
            }
        });
        return longest;
    }

    fake::Stream stream{2, 16384};
    std::unique_ptr<fake::Client> client;
};

TEST_P(GraphCycleBound, EightCallsOfOneCycleWaitOneBound)
{
    std::atomic<bool> ready{false}, done{false};
    std::thread host([&] {
        if (GetParam().keeps_lock)
            pthread_mutex_lock(&(*client)->lock);
        ready = true;
        while (!done) {
            if (GetParam().process == process_spoofed_loop)
                zulopw_wait_sbuf_spoofed_loop(client->get(), 5); // parked for turns, never sends
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (GetParam().keeps_lock)
            pthread_mutex_unlock(&(*client)->lock);
    });
    while (!ready)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(2)); // parked
    const Clock::duration longest = longest_graph_cycle();
    done = true;
    host.join();
    printf("[graph-cycle] %s: longest graph cycle of %d calls waited %lld us (bound %lld us)\n", GetParam().name,
           calls_per_cycle, (long long)us(longest), (long long)us(bound()));
    // Half a bound of room for a test thread preempted on a busy machine:
    // a second call that waited a bound of its own would be past it.
    EXPECT_LT(us(longest), us(bound() * 3 / 2 + calls_per_cycle * call_cost))
        << "one graph cycle waited past its bound of " << us(bound()) << " us";
}

INSTANTIATE_TEST_SUITE_P(LateHosts, GraphCycleBound, testing::ValuesIn(late_hosts),
                         [](const testing::TestParamInfo<LateHost> &info) { return std::string(info.param.name); });

} // namespace
