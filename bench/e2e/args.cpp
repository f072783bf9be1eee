// SPDX-License-Identifier: MIT
#include "args.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Parses the command line once into a map, which the getters then search. A malformed argument or
// a missing required key ends the program with status 2, and a repeated key keeps its last value.
Args::Args(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        const char *eq = strchr(argv[i], '=');
        if (strncmp(argv[i], "--", 2) != 0 || !eq) {
            fprintf(stderr, "%s: arguments are --key=value, not '%s'\n", argv[0], argv[i]);
            exit(2);
        }
        // The split is at the first '=', so --a=b=c stores "b=c" under "a".
        values[std::string(argv[i] + 2, size_t(eq - argv[i] - 2))] = eq + 1;
    }
}

std::string Args::text(const std::string &key, const std::string &fallback) const
{
    auto it = values.find(key);
    return it == values.end() ? fallback : it->second;
}

std::string Args::required(const std::string &key) const
{
    auto it = values.find(key);
    if (it == values.end()) {
        fprintf(stderr, "missing --%s=...\n", key.c_str());
        exit(2);
    }
    return it->second;
}

int64_t Args::number(const std::string &key, int64_t fallback) const
{
    auto it = values.find(key);
    return it == values.end() ? fallback : std::strtoll(it->second.c_str(), nullptr, 10);
}
