// SPDX-License-Identifier: MIT
// Host-side cost of handing one block (64 frames of stereo S16) to the
// realtime side, per profile of the library, its direct path, and two
// references in the same run: a plain memcpy (the floor) and PipeWire's
// spa_ringbuffer. A second thread plays the realtime side, either once per
// period of 64 frames at 44100 Hz ("paced") or back to back ("free-running").
//
//   bench_block_cost [--blocks=N] [--free-blocks=N] [--repetitions=N] [--markdown=FILE]
//                    [--sweep-ms=MS] [benchmark flags]
//
// --sweep-ms adds a table across block shapes (channels 1, 2, 6, 8 × fpc 64,
// 256, 1024), paced, each row running about MS ms per repetition. The paced
// rows run again with float samples (64 frames of stereo F32, 512 bytes):
// a table sets them beside the 16-bit ones.
//
// The library prints its diagnostics ("BUFFER OVERRUN" on every empty cycle
// of a handshake profile) on standard output: send it to /dev/null or a file.
// The benchmark's own table goes to standard error, the summary to FILE.
#include "transfers.h"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

namespace {

int64_t period_ns_of(const BlockShape &shape) { return int64_t(shape.frames) * 1000000000 / 44100; }

int64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The host and the realtime side run on the first two CPUs the process may
// use (taken once, before the host pins itself), the same two for every row,
// so that the rows share one cache topology.
const std::vector<int> &pinned_cpus()
{
    static const std::vector<int> cpus = [] {
        cpu_set_t set;
        std::vector<int> found;
        if (sched_getaffinity(0, sizeof set, &set) == 0)
            for (int c = 0; c < CPU_SETSIZE && found.size() < 2; c++)
                if (CPU_ISSET(c, &set))
                    found.push_back(c);
        return found;
    }();
    return cpus;
}

void pin_to(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

struct Percentiles {
    double p50 = 0, p99 = 0;
};

Percentiles percentiles(std::vector<int64_t> &v)
{
    if (v.empty())
        return {};
    auto at = [&](double q) {
        auto it = v.begin() + std::ptrdiff_t(q * double(v.size() - 1));
        std::nth_element(v.begin(), it, v.end());
        return double(*it);
    };
    return {at(0.50), at(0.99)};
}

// The realtime side: calls cycle() once per period (absolute deadlines, at
// SCHED_FIFO when the system allows it, as PipeWire's data thread runs) or
// back to back, and records how long each cycle took.
class RealtimeSide {
public:
    RealtimeSide(Transfer &t, bool paced, int64_t period_ns) : transfer(t), paced(paced), period_ns(period_ns)
    {
        durations.reserve(max_samples);
        thread = std::thread([this] { run(); });
    }
    void stop()
    {
        running.store(false, std::memory_order_release);
        thread.join();
    }
    std::vector<int64_t> durations;
    bool fifo = false;

private:
    static constexpr size_t max_samples = 1 << 20;

    void run()
    {
        if (pinned_cpus().size() == 2)
            pin_to(pinned_cpus()[1]);
        if (paced) {
            sched_param sp{};
            sp.sched_priority = 20;
            fifo = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0;
        }
        timespec next;
        clock_gettime(CLOCK_MONOTONIC, &next);
        while (running.load(std::memory_order_acquire)) {
            if (paced) {
                next.tv_nsec += period_ns;
                if (next.tv_nsec >= 1000000000) {
                    next.tv_nsec -= 1000000000;
                    next.tv_sec++;
                }
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            }
            const int64_t t0 = now_ns();
            transfer.cycle();
            if (durations.size() < max_samples)
                durations.push_back(now_ns() - t0);
        }
    }

    Transfer &transfer;
    const bool paced;
    const int64_t period_ns;
    std::atomic<bool> running{true};
    std::thread thread;
};

// Everything measured for one transfer in one mode, over all repetitions:
// paced, every block's time; free-running, each repetition's time per block.
// Paced, host samples are whole turns of `batch` blocks (the timer's cost is
// once per turn); free-running, they are already per block.
struct Samples {
    std::vector<int64_t> host, rt;
    bool fifo = false;
    uint32_t batch = 1;
};
std::map<std::string, Samples> samples[2]; // [paced], by transfer name: the 64-frame stereo tables
std::map<std::string, Samples> sweep;      // paced, by sweep_key: the table across block shapes
std::map<std::string, Samples> float_samples; // paced, by transfer name: 64 frames of stereo F32

const BlockShape main_shape{64, 2};
const BlockShape float_shape{64, 2, 4};
const uint32_t sweep_channels[] = {1, 2, 6, 8};
const uint32_t sweep_frames[] = {64, 256, 1024};

std::string sweep_key(const BlockShape &shape, const std::string &kind)
{
    return std::to_string(shape.channels) + "x" + std::to_string(shape.frames) + "/" + kind;
}

void run_kind(benchmark::State &state, const TransferKind *kind, bool paced, BlockShape shape, bool in_sweep)
{
    std::vector<uint8_t> block(shape.bytes());
    for (uint32_t i = 0; i < shape.bytes(); i++)
        block[i] = uint8_t(i * 7);
    Samples &out = in_sweep                 ? sweep[sweep_key(shape, kind->name)]
                   : shape.sample_bytes == 4 ? float_samples[kind->name]
                                             : samples[paced][kind->name];
    std::vector<int64_t> host;
    host.reserve(size_t(state.max_iterations));

    auto transfer = kind->make(shape);
    RealtimeSide rt(*transfer, paced, period_ns_of(shape));
    if (paced) {
        const uint32_t batch = transfer->batch();
        for (auto _ : state) {
            transfer->wait_turn();
            const int64_t t0 = now_ns();
            for (uint32_t i = 0; i < batch; i++)
                transfer->put_block(block.data());
            const int64_t d = now_ns() - t0;
            host.push_back(d);
            state.SetIterationTime(double(d) * 1e-9);
        }
    } else {
        // Back to back, each block's wait for its turn is the other thread's
        // work and the hand-over itself: the time per block includes it.
        const uint32_t batch = transfer->batch();
        const int64_t t0 = now_ns();
        for (auto _ : state) {
            transfer->wait_turn();
            for (uint32_t i = 0; i < batch; i++)
                transfer->put_block(block.data());
        }
        host.assign(1, (now_ns() - t0) / (state.iterations() * int64_t(batch)));
    }
    transfer->finish();
    rt.stop();

    const Percentiles h = percentiles(host);
    state.counters["p50_ns"] = h.p50;
    state.counters["rt_p50_ns"] = percentiles(rt.durations).p50;
    out.host.insert(out.host.end(), host.begin(), host.end());
    out.rt.insert(out.rt.end(), rt.durations.begin(), rt.durations.end());
    out.fifo = rt.fifo;
    out.batch = paced ? transfer->batch() : 1;
}

std::string fmt(double v, const char *f = "%.0f")
{
    char s[32];
    snprintf(s, sizeof s, f, v);
    return s;
}

// The table across block shapes (paced): each transfer's host cost per
// block, and the work of the hand-over per second of audio (host and
// realtime side, medians, waits left out: a spinning wait costs what the
// host lets it).
void write_sweep(std::ostream &out)
{
    if (sweep.empty())
        return;
    std::map<std::string, Percentiles> host, rt;
    std::map<std::string, uint32_t> batch;
    for (auto &[key, s] : sweep) {
        host[key] = percentiles(s.host);
        rt[key] = percentiles(s.rt);
        batch[key] = s.batch;
    }
    std::vector<const TransferKind *> kinds;
    for (const TransferKind &kind : transfer_kinds())
        if (kind.name != "timer")
            kinds.push_back(&kind);
    // A table's title and head: a column per kind.
    auto head = [&](const char *title) {
        out << title << "\n\n| channels × fpc | bytes |";
        for (const TransferKind *k : kinds)
            out << " " << k->name << " |";
        out << "\n|---|---:|";
        for (size_t i = 0; i < kinds.size(); i++)
            out << "---:|";
        out << "\n";
    };
    auto rows = [&](auto cell) {
        for (uint32_t ch : sweep_channels)
            for (uint32_t fr : sweep_frames) {
                const BlockShape shape{fr, ch};
                out << "| " << ch << " × " << fr << " | " << shape.bytes() << " |";
                for (const TransferKind *k : kinds)
                    out << " " << cell(shape, *k) << " |";
                out << "\n";
            }
    };
    auto timer = [&](const BlockShape &shape) { return host[sweep_key(shape, "timer")].p50; };
    // A turn's time less the timer's, per block.
    auto net = [&](const BlockShape &shape, const std::string &key, double v) {
        return std::max(0.0, v - timer(shape)) / batch[key];
    };
    head("\n**Across block shapes** (paced, one block per period of fpc frames at 44100 Hz; memcpy and"
         " spa_ringbuffer 16 a period, timed together). Host cost per block, median ns (p99 in brackets), the"
         " timer's median subtracted:");
    rows([&](const BlockShape &shape, const TransferKind &k) {
        const std::string key = sweep_key(shape, k.name);
        const Percentiles &h = host[key];
        return fmt(net(shape, key, h.p50)) + " (" + fmt(net(shape, key, h.p99)) + ")";
    });
    head("\nThe hand-over's work per second of audio, µs of CPU (host median plus realtime side median, times"
         " blocks per second; waits left out):");
    rows([&](const BlockShape &shape, const TransferKind &k) {
        const std::string key = sweep_key(shape, k.name);
        const double per_block = net(shape, key, host[key].p50) + rt[key].p50;
        return fmt(per_block * 44100.0 / shape.frames / 1e3, "%.1f");
    });
}

// Float beside 16-bit (both paced, 64 frames of stereo): host cost per
// block and the hand-over's work per second of audio.
void write_float(std::ostream &out)
{
    if (float_samples.empty() || samples[1].empty())
        return;
    const auto p50 = [](std::vector<int64_t> v) { return percentiles(v).p50; };
    const double timer16 = p50(samples[1]["timer"].host), timer32 = p50(float_samples["timer"].host);
    out << "\n**Float samples** (paced, 64 frames of stereo: S16 256 bytes, F32 512 bytes, the same run). Host"
           " cost per block, median ns, the timer's median subtracted; the realtime side per cycle, median ns; the"
           " hand-over's work per second of audio, µs of CPU (host plus realtime side, 689 blocks a second):\n\n"
           "| Transfer | host S16 | host F32 | realtime S16 | realtime F32 | µs/s S16 | µs/s F32 |\n"
           "|---|---:|---:|---:|---:|---:|---:|\n";
    for (const TransferKind &kind : transfer_kinds()) {
        if (kind.name == "timer" || !float_samples.count(kind.name) || !samples[1].count(kind.name))
            continue;
        const double h16 = std::max(0.0, p50(samples[1][kind.name].host) - timer16);
        const double h32 = std::max(0.0, p50(float_samples[kind.name].host) - timer32);
        const double r16 = p50(samples[1][kind.name].rt), r32 = p50(float_samples[kind.name].rt);
        const double blocks_per_s = 44100.0 / 64;
        out << "| " << kind.name << " | " << fmt(h16) << " | " << fmt(h32) << " | " << fmt(r16) << " | " << fmt(r32)
            << " | " << fmt((h16 + r16) * blocks_per_s / 1e3, "%.1f") << " | "
            << fmt((h32 + r32) * blocks_per_s / 1e3, "%.1f") << " |\n";
    }
}

// The summary. Paced: medians and 99th percentiles over every block of every
// repetition, less the timer's median. Free-running: the median repetition's
// time per block, the wait included. Both with their ratios to the two references.
void write_markdown(const std::string &path, int64_t blocks, int64_t free_blocks, int repetitions)
{
    std::ofstream out(path);
    for (const bool paced : {true, false}) {
        auto &by_kind = samples[paced];
        if (by_kind.empty())
            continue;
        std::map<std::string, Percentiles> host, rt;
        for (auto &[name, s] : by_kind) {
            host[name] = percentiles(s.host);
            rt[name] = percentiles(s.rt);
        }
        const double timer = paced ? host["timer"].p50 : 0;
        // A turn's time less the timer's, per block.
        const auto net = [&](const std::string &name, double v) {
            return std::max(0.0, v - timer) / by_kind[name].batch;
        };
        const double floor = net("memcpy (floor)", host["memcpy (floor)"].p50);
        const double ring = net("spa_ringbuffer", host["spa_ringbuffer"].p50);
        const auto ratio = [](double v, double ref) { return ref > 0 ? fmt(v / ref, "%.1f") : std::string("–"); };
        if (paced) {
            out << "\n**Paced**: the realtime side runs once every 64/44100 s (1451 µs)"
                << (by_kind.begin()->second.fifo ? " at SCHED_FIFO" : " at SCHED_OTHER (SCHED_FIFO was refused)")
                << "; " << repetitions << " × " << blocks << " turns per row, each turn timed alone (memcpy and"
                   " spa_ringbuffer put 16 blocks a turn, the library's profiles one), the timer's own "
                << fmt(timer) << " ns subtracted from each turn, the rest divided by its blocks.\n\n";
            out << "| Transfer | host: get + write + release, median ns | p99 ns | × memcpy | × spa_ringbuffer"
                   " | realtime side per cycle, median ns | p99 ns |\n";
            out << "|---|---:|---:|---:|---:|---:|---:|\n";
        } else {
            out << "\n**Free-running**: the realtime side runs cycle after cycle without sleeping; "
                << repetitions << " × " << free_blocks
                << " blocks per row, time per block with the wait for the turn included (median repetition).\n\n";
            out << "| Transfer | host: ns per block | × memcpy | × spa_ringbuffer"
                   " | realtime side per cycle, median ns | p99 ns |\n";
            out << "|---|---:|---:|---:|---:|---:|\n";
        }
        for (const TransferKind &kind : transfer_kinds()) {
            if (kind.name == "timer" || !by_kind.count(kind.name))
                continue;
            const double cost = net(kind.name, host[kind.name].p50);
            out << "| " << kind.name << " | " << fmt(cost, cost < 100 ? "%.1f" : "%.0f") << " | ";
            if (paced)
                out << fmt(net(kind.name, host[kind.name].p99)) << " | ";
            out << ratio(cost, floor) << " | " << ratio(cost, ring) << " | " << fmt(rt[kind.name].p50) << " | "
                << fmt(rt[kind.name].p99) << " |\n";
        }
    }
    write_float(out);
    write_sweep(out);
    out << "\nWhat each row times:\n\n";
    for (const TransferKind &kind : transfer_kinds())
        out << "- " << kind.name << ": " << kind.note << "\n";
}

// Takes --name=VALUE from argv, returning VALUE or the fallback.
std::string take_flag(int &argc, char **argv, const char *name, const char *fallback)
{
    const std::string prefix = std::string("--") + name + "=";
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) {
            std::string value = argv[i] + prefix.size();
            std::copy(argv + i + 1, argv + argc, argv + i);
            argc--;
            return value;
        }
    }
    return fallback;
}

} // namespace

int main(int argc, char **argv)
{
    const int64_t blocks = std::atoll(take_flag(argc, argv, "blocks", "1000").c_str());
    const int64_t free_blocks = std::atoll(take_flag(argc, argv, "free-blocks", "100000").c_str());
    const int repetitions = std::atoi(take_flag(argc, argv, "repetitions", "3").c_str());
    const std::string markdown = take_flag(argc, argv, "markdown", "");
    // The table across shapes: each row runs this long (0: no such table).
    const int64_t sweep_ms = std::atoll(take_flag(argc, argv, "sweep-ms", "0").c_str());
    // A fixed threshold: every client's ring is a fresh mapping, as a host's
    // first client gets one, never a heap block an earlier row left resident.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    benchmark::Initialize(&argc, argv);
    if (pinned_cpus().size() == 2)
        pin_to(pinned_cpus()[0]);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    if (blocks < 1 || free_blocks < 1 || repetitions < 1) {
        std::cerr << "bench_block_cost: --blocks, --free-blocks and --repetitions must be positive\n";
        return 2;
    }

    // Repetitions interleaved (every row once, then again), so that a slow
    // spell of the machine does not fall on one row alone.
    for (int rep = 1; rep <= repetitions; rep++) {
        for (bool paced : {true, false}) {
            for (const TransferKind &kind : transfer_kinds()) {
                const std::string name = std::string("block/") + (paced ? "paced/" : "free/") + kind.name +
                                         "/rep:" + std::to_string(rep);
                auto *b = benchmark::RegisterBenchmark(name.c_str(), run_kind, &kind, paced, main_shape, false)
                              ->Iterations(paced ? blocks : free_blocks)
                              ->Unit(benchmark::kNanosecond);
                if (paced)
                    b->UseManualTime();
            }
        }
        for (const TransferKind &kind : transfer_kinds()) {
            const std::string name = "block/paced-f32/" + kind.name + "/rep:" + std::to_string(rep);
            benchmark::RegisterBenchmark(name.c_str(), run_kind, &kind, true, float_shape, false)
                ->Iterations(blocks)
                ->Unit(benchmark::kNanosecond)
                ->UseManualTime();
        }
        for (uint32_t ch : sweep_channels)
            for (uint32_t fr : sweep_frames)
                for (const TransferKind &kind : transfer_kinds()) {
                    if (sweep_ms <= 0)
                        break;
                    const BlockShape shape{fr, ch};
                    const int64_t n = std::max<int64_t>(3, sweep_ms * 1000000 / period_ns_of(shape));
                    const std::string name = "shape/" + sweep_key(shape, kind.name) + "/rep:" + std::to_string(rep);
                    benchmark::RegisterBenchmark(name.c_str(), run_kind, &kind, true, shape, true)
                        ->Iterations(n)
                        ->Unit(benchmark::kNanosecond)
                        ->UseManualTime();
                }
    }
    benchmark::ConsoleReporter console;
    console.SetOutputStream(&std::cerr);
    console.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&console);
    benchmark::Shutdown();
    fflush(stdout);
    if (!markdown.empty())
        write_markdown(markdown, blocks, free_blocks, repetitions);
    return 0;
}
