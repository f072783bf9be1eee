// SPDX-License-Identifier: MIT
#include "profiler_watch.h"

#include <algorithm>

namespace e2e {

namespace {

// Ran to the end within duration_ns of its signal.
bool in_time(const zulo::test::ProfilerBlock &b, int64_t duration_ns)
{
    // The finish >= signal test matters: a finish older than the signal gives a negative
    // difference, which would pass the limit. Such a block counts as late.
    return b.finished() && b.signal > 0 && b.finish >= b.signal && b.finish - b.signal <= duration_ns;
}

} // namespace

ProfilerWatch::ProfilerWatch()
{
    // profiler_ stays null after a failed connection, and ok() then reports false.
    if (!client_.error().empty())
        return;
    profiler_ = std::make_unique<zulo::test::ProfilerReader>(
        client_, [this](const zulo::test::ProfilerRecord &r) { count(r); });
    profiler_->wait_bound(2.0);
}

void ProfilerWatch::start()
{
    std::lock_guard<std::mutex> guard(mutex_);
    counts_ = ProfilerCounts{};
}

ProfilerCounts ProfilerWatch::counts()
{
    std::lock_guard<std::mutex> guard(mutex_);
    // Returned as a copy made under the lock, so the caller can read it while count() goes on.
    return counts_;
}

// Thread loop: cycles whose duration the clock gave.
void ProfilerWatch::count(const zulo::test::ProfilerRecord &r)
{
    if (r.cycle_ns <= 0)
        return;
    std::lock_guard<std::mutex> guard(mutex_);
    if (r.has_driver) {
        counts_.cycles++;
        counts_.late += !in_time(r.driver, r.cycle_ns);
    }
    for (const zulo::test::ProfilerBlock &b : r.followers) {
        // Blocks without a name share the entry "?"; a name's first block creates its zeroed
        // entry.
        ProfilerCounts::Node &n = counts_.nodes[b.name ? b.name : "?"];
        n.cycles++;
        n.past_cycle += !in_time(b, r.cycle_ns);
        if (b.finish >= b.signal && b.signal > 0)
            n.longest_ns = std::max(n.longest_ns, b.finish - b.signal);
    }
}

} // namespace e2e
