// SPDX-License-Identifier: MIT
// PipeWire's own profiler data of the session's graph, read in this process
// (as pw-profiler and pw-top do): per cycle, how long the graph took and how
// long each node kept it.
#pragma once

#include <pipewire/pipewire.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace e2e {

// Cycles the profiler reported over a window.
struct ProfilerCounts {
    uint64_t cycles = 0;      // cycles of the driver
    uint64_t late = 0;        // the graph ended past the cycle's own duration, or never ended
    struct Node {
        uint64_t cycles = 0;
        uint64_t past_cycle = 0; // the node finished past the cycle's duration from its signal, or never
        int64_t longest_ns = 0;  // the longest signal -> finish
    };
    std::map<std::string, Node> nodes; // by node name
    double late_share() const { return cycles ? double(late) / double(cycles) : 0; }
};

class ProfilerWatch {
public:
    ProfilerWatch();  // connects to the session's server (the environment's)
    ~ProfilerWatch();
    ProfilerWatch(const ProfilerWatch &) = delete;
    ProfilerWatch &operator=(const ProfilerWatch &) = delete;
    bool ok() const { return profiler_ != nullptr; }

    void start();               // a new window
    ProfilerCounts counts();    // the window so far

private:
    static void on_global(void *data, uint32_t id, uint32_t permissions, const char *type, uint32_t version,
                          const spa_dict *props);
    static void on_profile(void *data, const spa_pod *pod);

    pw_thread_loop *loop_ = nullptr;
    pw_context *context_ = nullptr;
    pw_core *core_ = nullptr;
    pw_registry *registry_ = nullptr;
    pw_proxy *profiler_ = nullptr;
    spa_hook registry_listener_{}, profiler_listener_{};
    std::mutex mutex_;
    ProfilerCounts counts_;
};

} // namespace e2e
