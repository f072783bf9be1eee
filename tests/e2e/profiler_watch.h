// SPDX-License-Identifier: MIT
// PipeWire's own profiler data of the session's graph, read in this process
// (as pw-profiler and pw-top do): per cycle, how long the graph took and how
// long each node kept it.
#pragma once

#include "profiler_reader.h"
#include "pw_client.h"

#include <cstdint>
#include <map>
#include <memory>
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
    ProfilerWatch(const ProfilerWatch &) = delete;
    ProfilerWatch &operator=(const ProfilerWatch &) = delete;
    bool ok() const { return profiler_ && profiler_->bound(); }

    void start();               // a new window
    ProfilerCounts counts();    // the window so far

private:
    void count(const zulo::test::ProfilerRecord &r);

    std::mutex mutex_;
    ProfilerCounts counts_;
    zulo::test::PwClient client_{"zulo-profiler", false, true};
    std::unique_ptr<zulo::test::ProfilerReader> profiler_; // last: it goes first, so no count outlives the rest
};

} // namespace e2e
