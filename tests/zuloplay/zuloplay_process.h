// SPDX-License-Identifier: MIT
// Runs zuloplay as a child process, as a user would, and collects what it
// printed and how it exited.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

struct ZuloplayRun {
    int status = -1;  // exit status; 128 + signal when killed; -1 when it did not end in time
    std::string out;  // standard output (the library's lines)
    std::string err;  // standard error (zuloplay's own)
    double seconds = 0;
};

// Runs zuloplay with args. `env` sets (or, with an empty value, removes)
// variables of the child's environment. `during`, if given, is called with
// the child's pid once it runs. A child still running after timeout_s is
// killed and reported with status -1. `launcher`, if given, is a command
// (full path first) that runs zuloplay, such as setpriv or prlimit.
ZuloplayRun run_zuloplay(const std::vector<std::string> &args, const std::map<std::string, std::string> &env = {},
                         double timeout_s = 30, const std::function<void(pid_t)> &during = {},
                         const std::vector<std::string> &launcher = {});
