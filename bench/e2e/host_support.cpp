// SPDX-License-Identifier: MIT
#include "host_support.h"

#include <cstdio>
#include <ctime>

namespace host {

// Supplies the hosts' monotonic clock and writes their collected releases and report lines to disk
// in one go.
int64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool ReleaseLog::write(const std::string &path) const
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = fwrite(entries.data(), sizeof(Entry), entries.size(), f) == entries.size();
    // fclose comes first so that the file is closed even after a short write; its own result
    // catches buffered data that failed to reach the file.
    return fclose(f) == 0 && ok;
}

bool Report::write(const std::string &path) const
{
    FILE *f = fopen(path.c_str(), "w");
    if (!f)
        return false;
    const bool ok = fputs(lines.c_str(), f) >= 0;
    return fclose(f) == 0 && ok;
}

} // namespace host
