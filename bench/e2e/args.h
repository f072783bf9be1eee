// SPDX-License-Identifier: MIT
// --key=value command-line arguments of the benchmark programs.
#pragma once

#include <cstdint>
#include <map>
#include <string>

class Args {
public:
    // Ends the program with a line on anything that is not --key=value.
    Args(int argc, char **argv);
    std::string text(const std::string &key, const std::string &fallback = "") const;
    // Ends the program with a line when the key is missing.
    std::string required(const std::string &key) const;
    int64_t number(const std::string &key, int64_t fallback) const;

private:
    std::map<std::string, std::string> values;
};
