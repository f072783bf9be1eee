// SPDX-License-Identifier: MIT
// What the two benchmark hosts (bench_host_zulo, bench_host_sdl) share: the
// monotonic clock, the log of release times that the runner matches with the
// capture, and the report file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host {

int64_t now_ns();

// Release times: for each release, the index of its first frame in the
// signal and the monotonic time just before the release. Preallocated, so
// recording allocates nothing on the audio path.
class ReleaseLog {
public:
    explicit ReleaseLog(size_t capacity) { entries.reserve(capacity); }
    void record(int64_t first_frame, int64_t t_ns)
    {
        if (entries.size() < entries.capacity())
            entries.push_back({first_frame, t_ns});
    }
    // Binary file of int64 pairs; false when it cannot be written.
    bool write(const std::string &path) const;

private:
    struct Entry {
        int64_t first_frame, t_ns;
    };
    std::vector<Entry> entries;
};

// key=value lines for the runner.
class Report {
public:
    void set(const std::string &key, const std::string &value) { lines += key + "=" + value + "\n"; }
    void set(const std::string &key, int64_t value) { set(key, std::to_string(value)); }
    bool write(const std::string &path) const;

private:
    std::string lines;
};

} // namespace host
