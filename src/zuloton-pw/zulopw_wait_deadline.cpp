// SPDX-License-Identifier: MIT
// The running cycle's deadline for its waits: every wait of one cycle (for
// the client's lock, for the host's turn) ends by it, so that together they
// keep within the realtime side's bound (host_wait_limit_ns), not each on its
// own.
#include "zulo_internal.h"

#include <atomic>

namespace {

// One client per process and one realtime thread: set and read on that
// thread; atomic so that a late reader elsewhere is well defined.
std::atomic<int64_t> cycle_deadline{0};

} // namespace

void zulo::begin_cycle_waits(const zulopw_client *client, uint32_t cycle_frames)
{
    cycle_deadline.store(monotonic_ns() + host_wait_limit_ns(client, cycle_frames), std::memory_order_relaxed);
}

void zulo::end_cycle_waits() { cycle_deadline.store(0, std::memory_order_relaxed); }

int64_t zulo::wait_deadline(const zulopw_client *client)
{
    const int64_t deadline = cycle_deadline.load(std::memory_order_relaxed);
    return deadline ? deadline : monotonic_ns() + host_wait_limit_ns(client, last_cycle_frames(client));
}
