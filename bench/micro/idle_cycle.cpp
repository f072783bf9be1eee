// The realtime side's cost of one idle cycle: notif_callback's process
// callback with nothing pending, on the fake stream. Such a cycle plays
// silence and reports "BUFFER OVERRUN", so its cost is mostly the cost of
// that line on the realtime thread. The row "graph side only" times the fake
// stream's own share (taking the buffer back), to be subtracted.
//
//   bench_idle_cycle [benchmark flags] >/dev/null   (or > FILE)
//
// Standard output carries the library's lines: where it goes (a file,
// /dev/null) is part of what is measured before the lines were deferred.
#include "fake_stream.h"

#include <zuloton-pw/zuloton-pw.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <iostream>

namespace {

constexpr uint32_t stream_buffers = 4;
constexpr uint32_t stream_maxsize = 8192 * 4;
constexpr uint32_t period_frames = 64;

// A notif_callback client on the fake stream, built from the building blocks.
struct IdleClient {
    zulopw_client client;
    IdleClient()
    {
        fake_stream::reset(stream_buffers, stream_maxsize, period_frames);
        memset(&client, 0, sizeof client);
        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_S16_LE;
        info.rate = 44100;
        info.channels = 2;
        zulopw_init_buffer(&client, info);
        pw_stream_events events{};
        events.process = zulo_experiment_dispatcher[2].process;
        zulopw_init_events(&client, nullptr, nullptr, events);
        client.stream = fake_stream::handle();
        zulopw_poll_start(&client); // no thread loop: only resets the cursors
    }
    ~IdleClient() { zulopw_destroy_buffer(&client); }
};

void idle_cycle(benchmark::State &state)
{
    IdleClient idle;
    for (auto _ : state) {
        process_notif_callback(&idle.client.stream);
        fake_stream::graph_take();
    }
    state.counters["overruns"] = double(idle.client.stats.overruns);
}

void graph_side_only(benchmark::State &state)
{
    fake_stream::reset(stream_buffers, stream_maxsize, period_frames);
    for (auto _ : state) {
        pw_buffer *b = pw_stream_dequeue_buffer(fake_stream::handle());
        pw_stream_queue_buffer(fake_stream::handle(), b);
        fake_stream::graph_take();
    }
}

} // namespace

BENCHMARK(idle_cycle)->Name("idle cycle/notif_callback")->Unit(benchmark::kNanosecond)->Repetitions(5);
BENCHMARK(graph_side_only)->Name("idle cycle/graph side only")->Unit(benchmark::kNanosecond)->Repetitions(5);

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
