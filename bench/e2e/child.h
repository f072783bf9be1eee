// SPDX-License-Identifier: MIT
// Runs one client process and measures it as the kernel accounts for it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// One kind of thread of a client, by its name: what the kernel counted for
// every thread of that name, as last sampled while it ran.
struct ThreadTime {
    int64_t run_ns = 0;  // time on a CPU (schedstat)
    int64_t wakeups = 0; // voluntary context switches: each a sleep and a wake-up
    int threads = 0;
};

// by_thread's name for PipeWire's data loop, the thread at the highest
// realtime priority (it carries the process's name otherwise).
constexpr const char *realtime_thread = "(realtime)";

struct ChildRun {
    bool started = false;
    bool timed_out = false;
    int exit_code = -1;      // -1 when it did not exit normally
    double cpu_s = 0;        // user + system time of all its threads
    int64_t max_rss_kib = 0; // peak resident set, sampled every 5 ms while it ran
    int64_t switches = 0;    // context switches of all its threads, voluntary or not
    int64_t t_launch_ns = 0; // CLOCK_MONOTONIC just before the fork
    std::map<std::string, ThreadTime> by_thread; // by thread name (realtime_thread), sampled every 5 ms
};

// Runs argv[0] (looked up in PATH) with extra NAME=VALUE environment entries,
// its standard output and error going to log_path; kills it after timeout_s.
ChildRun run_child(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                   const std::string &log_path, double timeout_s);

// Runs every argv at once (each with the extra environment; child i's
// output to log_prefix.i) and measures each as run_child does, but for
// by_thread (empty) and the peak RSS (sampled every 20 ms).
std::vector<ChildRun> run_children(const std::vector<std::vector<std::string>> &argvs,
                                   const std::vector<std::string> &env, const std::string &log_prefix,
                                   double timeout_s);
