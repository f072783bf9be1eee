// SPDX-License-Identifier: MIT
// The realtime side's cost of one idle cycle: notif_callback's process
// callback with nothing pending, on the fake stream. Such a cycle plays
// silence and reports "BUFFER OVERRUN", so its cost is mostly the cost of
// that line on the realtime thread. The row "graph side only" times the fake
// stream's own share (dequeue, queue, take the buffer back), to be
// subtracted. Figures are per cycle.
//
//   bench_idle_cycle [benchmark flags] >/dev/null   (or > FILE)
//
// Standard output carries the library's lines: where it goes (a file,
// /dev/null) is part of what is measured before the lines were deferred.
#include "fake_stream.h"

#include <zuloton-pw/zuloton-pw.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <ctime>
#include <iostream>

// The library's flush of its deferred lines; a build from before the lines
// were deferred has none (its lines went through stdio within the cycle).
extern "C" int zulo_lines_flush(int32_t timeout_ms) __attribute__((weak));

namespace {

constexpr int stream_buffers = 4;
constexpr uint32_t stream_maxsize = 8192 * 4;
constexpr uint32_t period_frames = 64;

// A notif_callback client on the fake stream, built from the building blocks.
struct IdleClient {
    fake::Stream stream{stream_buffers, stream_maxsize, /*recording=*/false};
    zulopw_client client;
    IdleClient()
    {
        stream.set_requested(period_frames);
        memset(&client, 0, sizeof client);
        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_S16_LE;
        info.rate = 44100;
        info.channels = 2;
        zulopw_init_buffer(&client, info);
        pw_stream_events events{};
        events.process = zulo_experiment_dispatcher[2].process;
        zulopw_init_events(&client, nullptr, nullptr, events);
        client.stream = stream.handle();
        zulopw_poll_start(&client); // no thread loop: only resets the cursors
    }
    ~IdleClient() { zulopw_destroy_buffer(&client); }
};

int64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Each iteration times a batch of this many cycles (a few kB of lines, well
// within what the library queues) and reports the time per cycle; between
// batches, untimed, the library's writer empties its queue, as it does
// between the cycles of a real stream.
constexpr int batch = 128;

void flush_lines()
{
    if (zulo_lines_flush)
        zulo_lines_flush(1000);
}

void idle_cycle(benchmark::State &state)
{
    IdleClient idle;
    int64_t slowest = 0; // the slowest batch: a cycle that wrote to the output shows there
    for (auto _ : state) {
        const int64_t t0 = now_ns();
        for (int i = 0; i < batch; i++) {
            process_notif_callback(&idle.client.stream);
            idle.stream.graph_take();
        }
        const int64_t took = now_ns() - t0;
        slowest = took > slowest ? took : slowest;
        state.SetIterationTime(double(took) * 1e-9 / batch);
        flush_lines();
    }
    state.counters["overruns"] = double(idle.client.stats.overruns);
    state.counters["slowest_batch_ns"] = double(slowest);
}

void graph_side_only(benchmark::State &state)
{
    fake::Stream stream(stream_buffers, stream_maxsize, /*recording=*/false);
    stream.set_requested(period_frames);
    for (auto _ : state) {
        const int64_t t0 = now_ns();
        for (int i = 0; i < batch; i++) {
            pw_buffer *b = pw_stream_dequeue_buffer(stream.handle());
            pw_stream_queue_buffer(stream.handle(), b);
            stream.graph_take();
        }
        state.SetIterationTime(double(now_ns() - t0) * 1e-9 / batch);
    }
}

} // namespace

BENCHMARK(idle_cycle)
    ->Name("idle cycle/notif_callback")
    ->UseManualTime()
    ->Iterations(20000)
    ->Unit(benchmark::kNanosecond)
    ->Repetitions(5);
BENCHMARK(graph_side_only)
    ->Name("idle cycle/graph side only")
    ->UseManualTime()
    ->Iterations(20000)
    ->Unit(benchmark::kNanosecond)
    ->Repetitions(5);

// The table goes to standard error: standard output carries the library's lines.
int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    benchmark::ConsoleReporter console;
    console.SetOutputStream(&std::cerr);
    console.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&console);
    benchmark::Shutdown();
    return 0;
}
