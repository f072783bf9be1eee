// SPDX-License-Identifier: MIT
// PipeWire's own profiler data of the session's graph, read in this process
// (as pw-profiler and pw-top do): per cycle, the driver's xrun count, the
// cycle's duration, and when the driver and each follower were signalled,
// woke and finished.
#pragma once

#include "pw_client.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace zulo::test {

// One node's part of a cycle (times on CLOCK_MONOTONIC, ns).
struct ProfilerBlock {
    const char *name = nullptr; // the node's name; valid during the handler's call only
    int64_t signal = 0, awake = 0, finish = 0;
    int32_t status = 0;

    // The node ran its cycle to the end (PW_NODE_ACTIVATION_FINISHED, in
    // PipeWire's private headers).
    bool finished() const { return status == 3; }
};

// What the profiler said of one cycle.
struct ProfilerRecord {
    bool has_info = false;
    int32_t xruns = 0;    // the driver's xrun count so far (with has_info)
    int64_t cycle_ns = 0; // the cycle's duration; 0: not reported
    bool has_driver = false;
    ProfilerBlock driver;
    std::vector<ProfilerBlock> followers;
};

class ProfilerReader {
public:
    // Called on the thread loop for every cycle the profiler reports.
    using Handler = std::function<void(const ProfilerRecord &)>;

    // Binds the server's profiler on client's connection (made with its
    // profiler marshalling) as soon as the registry shows it; never where
    // the client is not connected.
    ProfilerReader(PwClient &client, Handler handler);
    ~ProfilerReader(); // under the thread loop's lock: no handler call runs afterwards
    ProfilerReader(const ProfilerReader &) = delete;
    ProfilerReader &operator=(const ProfilerReader &) = delete;

    bool bound() const;
    // Waits up to `seconds` for the binding; bound().
    bool wait_bound(double seconds) const;

private:
    static void on_global(void *data, uint32_t id, uint32_t permissions, const char *type, uint32_t version,
                          const spa_dict *props);
    static void on_profile(void *data, const spa_pod *pod);

    PwClient &client_;
    Handler handler_;
    pw_registry *registry_ = nullptr;
    pw_proxy *profiler_ = nullptr;
    spa_hook registry_listener_{}, profiler_listener_{};
    ProfilerRecord record_; // reused from cycle to cycle
};

} // namespace zulo::test
