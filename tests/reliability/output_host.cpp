// SPDX-License-Identifier: MIT
// A host for the output tests, run as a child process with standard output
// set up by the test (a pipe nobody reads, a closed pipe, /dev/full, a file):
//
//   reliability_output_host PROFILE IDLE_MS PLAY_MS
//
// Creates a client under PROFILE, starts it, leaves it idle for IDLE_MS (the
// handshake profiles then report every cycle; on a slow graph longer, until
// their lines were dropped or enough cycles ran), plays the test pattern of
// reliability::Host for PLAY_MS, then stops and destroys it and returns from
// main, so that the exit's own flush of queued lines runs. It writes nothing
// of its own to standard output: every byte there is the library's. Its
// report goes to standard error as "output-host: KEY=VALUE" lines.
#include "queue_log.h"
#include "reliability_support.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

long long monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// More cycles than the lines that fill a 4 kB pipe and the 32 kB lane
// behind it (some 1 700 "BUFFER OVERRUN" lines).
constexpr uint64_t idle_cycles = 3000;

void report(const char *key, long long value) { fprintf(stderr, "output-host: %s=%lld\n", key, value); }

double ms_since(long long begin_ns) { return double(monotonic_ns() - begin_ns) / 1e6; }

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s PROFILE IDLE_MS PLAY_MS\n", argv[0]);
        return 2;
    }
    setvbuf(stderr, nullptr, _IOLBF, 0);
    const uint32_t profile = uint32_t(atoi(argv[1]));
    const long idle_ms = atol(argv[2]), play_ms = atol(argv[3]);
    zuloexp_profile = profile;
    zulopw_client *c = zulopw_create("reliability-output", nullptr, nullptr);
    if (!c) {
        fprintf(stderr, "output-host: no client\n");
        return 2;
    }
    e2e::watch_queue(c); // saved for the test at the end (ZULO_QUEUE_LOG)
    {
        reliability::Host host(c, profile, size_t(play_ms / 1000 + 10) * 44100);
        zulopw_start(c);
        // Memory from a third into the idle spell on, once the stream's
        // buffers exist, to its end.
        std::this_thread::sleep_for(std::chrono::milliseconds(idle_ms / 3));
        const reliability::Resources early = reliability::Resources::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(idle_ms - idle_ms / 3));
        // Each idle cycle of a handshake profile queues a line: a graph
        // slowed down (a sanitizer, a loaded machine) gets the cycles that
        // fill a pipe nobody reads and the lane behind it, however long they
        // take, up to four times the idle spell.
        const long long idle_end = monotonic_ns() + 3LL * idle_ms * 1000000;
        while (idle_ms > 0 && reliability::stats_of(c).lines_dropped == 0 &&
               reliability::stats_of(c).cycles < idle_cycles && monotonic_ns() < idle_end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const reliability::Resources idle = reliability::Resources::now();
        report("idle_heap_growth_kb", idle.heap_kb - early.heap_kb);
        report("idle_rss_growth_kb", idle.rss_kb - early.rss_kb);
        if (play_ms > 0) {
            host.start();
            report("playing", 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(play_ms));
            host.stop();
        }
        report("blocks", (long long)host.blocks());
        report("null_gets", (long long)host.null_gets());
    }
    long long begin = monotonic_ns();
    zulopw_stop(c);
    report("stop_us", (long long)(ms_since(begin) * 1000));
    begin = monotonic_ns();
    zulopw_destroy(c);
    report("destroy_us", (long long)(ms_since(begin) * 1000));
    // Read once no cycle runs any more (the record keeps its counters), so
    // that they count every line queued.
    const zulopw_stats s = reliability::stats_of(c);
    report("cycles", (long long)s.cycles);
    report("overruns", (long long)s.overruns);
    report("underruns", (long long)s.underruns);
    report("out_of_buffers", (long long)s.out_of_buffers);
    report("lines_dropped", (long long)s.lines_dropped);
    if (const char *queue_log = getenv("ZULO_QUEUE_LOG"))
        e2e::save_queue(queue_log);
    report("exit_begin_ns", monotonic_ns());
    return 0;
}
