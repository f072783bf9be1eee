// SPDX-License-Identifier: MIT
// The running cycle's deadline for its waits: every wait of one cycle (for
// the client's lock, for the host's turn) ends by it, so that together they
// keep within the realtime side's bound (host_wait_limit_ns), not each on its
// own. A graph cycle in which PipeWire calls the process callback several
// times has one deadline for all of them.
#include "zulo_internal.h"

#include <pipewire/stream.h>

#include <atomic>

namespace {

// One client per process and one realtime thread: set and read on that
// thread; atomic so that a late reader elsewhere is well defined.
std::atomic<int64_t> cycle_deadline{0};
// The graph cycle the deadline belongs to and that deadline. PipeWire's
// adapter calls the stream's process again, up to 8 times in one graph
// cycle, while a buffer comes back short; every call of the cycle carries
// the same clock time (pw_time.now, the driver's time of the cycle), so they
// all end their waits by the first call's deadline.
std::atomic<int64_t> graph_cycle_ns{0};
std::atomic<int64_t> graph_deadline{0};

// The driver's time of the running graph cycle; 0 when the stream gives none.
int64_t graph_cycle_of(const zulopw_client *client)
{
    pw_time t{};
    if (!client->stream || pw_stream_get_time_n(client->stream, &t, sizeof t) < 0)
        return 0;
    return t.now;
}

} // namespace

void zulo::begin_cycle_waits(const zulopw_client *client, uint32_t cycle_frames)
{
    const int64_t cycle = graph_cycle_of(client);
    if (cycle == 0 || cycle != graph_cycle_ns.load(std::memory_order_relaxed)) {
        graph_cycle_ns.store(cycle, std::memory_order_relaxed);
        graph_deadline.store(monotonic_ns() + host_wait_limit_ns(client, cycle_frames), std::memory_order_relaxed);
    }
    cycle_deadline.store(graph_deadline.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

void zulo::end_cycle_waits() { cycle_deadline.store(0, std::memory_order_relaxed); }

int64_t zulo::wait_deadline(const zulopw_client *client)
{
    const int64_t deadline = cycle_deadline.load(std::memory_order_relaxed);
    return deadline ? deadline : monotonic_ns() + host_wait_limit_ns(client, last_cycle_frames(client));
}
