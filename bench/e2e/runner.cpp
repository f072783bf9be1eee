// SPDX-License-Identifier: MIT
// End-to-end runner: plays the same test signal through each client on the
// private PipeWire session it is started in, one client at a time, and
// writes what it measured as Markdown tables and a TSV file for the plot.
//
//   bench_e2e --seconds=S --fpc=N --condition=TEXT --work=DIR --markdown=FILE --tsv=FILE
//             [--slug=NAME] [--cases=all|notif_callback,notif_spice,...] [--sink=NAME]
//             [--signal=indexed|markers] [--clients=N]
//   (case names: notif_callback, notif_spice, signal_spice, twin_cursor,
//   audio_format, direct, pull, "<profile> (realtime host)" for the first four
//   and direct, pw-cat, sdl2, "pw_stream + host thread" (a hand-written client
//   of the library's shape: bench_host_ring); "<client> (f32)" for notif_spice, notif_callback,
//   twin_cursor, direct and sdl2: the same client playing float samples)
//
// The Markdown and TSV are appended to, so several conditions make one
// report; --slug prefixes the condition's files in DIR. --clients=N runs N
// processes of each case at once and writes their CPU per client and the
// graph's late cycles and busy share instead (no sink analysis, no TSV).
//
// Run it with the session's environment (scripts/pw-session.sh env DIR), the
// graph pinned at 44100 Hz and a quantum of N frames; or, with
// --signal=markers, on a graph that resamples the streams (a 48 kHz
// negotiated one), where frames are told by markers instead of indices.
// The clients are the library's host (bench_host_zulo) under each profile
// and the direct path, pw-cat, and an SDL2 host (bench_host_sdl); each runs as a process of its own, measured by the
// kernel (CPU time, peak RSS) and at the sink by this process's capture.
#include "analysis.h"
#include "args.h"
#include "child.h"
#include "graph_watch.h"
#include "markers.h"
#include "signal.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace {

enum class Kind { zulo, sdl, pw_cat, ring };

struct Case {
    std::string name;
    Kind kind;
    std::vector<std::string> env; // added to the client's environment
    std::string profile = name;   // the library's host: its profile
    bool realtime = false;        // the library's host: its audio thread at realtime priority
    bool f32 = false;             // the library's or SDL2's host plays float samples (--format=f32)
};

const std::vector<Case> all_cases = {
    {"notif_callback", Kind::zulo, {}},
    {"notif_spice", Kind::zulo, {}},
    {"signal_spice", Kind::zulo, {}},
    {"twin_cursor", Kind::zulo, {}},
    {"audio_format", Kind::zulo, {}},
    {"direct", Kind::zulo, {}},
    {"direct (realtime host)", Kind::zulo, {}, "direct", true},
    {"pull", Kind::zulo, {}},
    {"notif_callback (realtime host)", Kind::zulo, {}, "notif_callback", true},
    {"notif_spice (realtime host)", Kind::zulo, {}, "notif_spice", true},
    {"signal_spice (realtime host)", Kind::zulo, {}, "signal_spice", true},
    {"twin_cursor (realtime host)", Kind::zulo, {}, "twin_cursor", true},
    {"pw-cat", Kind::pw_cat, {}},
    {"sdl2", Kind::sdl, {"SDL_AUDIODRIVER=pipewire"}},
    {"pw_stream + host thread", Kind::ring, {}},
    {"notif_spice (f32)", Kind::zulo, {}, "notif_spice", false, true},
    {"notif_callback (f32)", Kind::zulo, {}, "notif_callback", false, true},
    {"twin_cursor (f32)", Kind::zulo, {}, "twin_cursor", false, true},
    {"direct (f32)", Kind::zulo, {}, "direct", false, true},
    {"sdl2 (f32)", Kind::sdl, {"SDL_AUDIODRIVER=pipewire"}, "sdl2", false, true},
};

// A file-name part for a case's name.
std::string slug_of(const std::string &name)
{
    // "direct (realtime host)" becomes "direct--realtime-host-". The cast in the loop matters
    // because isalnum is undefined for negative char values.
    std::string out;
    for (char ch : name)
        out += std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '-' ? ch : '-';
    return out;
}

// The cases that --cases names ("all": every case above).
std::vector<Case> cases_named(const std::string &list)
{
    std::vector<Case> out;
    std::stringstream names(list);
    // Cases come out in the order of the list, and a name given twice runs twice. An unknown name
    // adds nothing; main stops only if no case at all is left.
    for (std::string name; std::getline(names, name, ',');)
        for (const Case &c : all_cases)
            if (name == "all" || name == c.name)
                out.push_back(c);
    return out;
}

// Frames of audio_format's loop (the capacity and a second of room): it
// loops after these.
constexpr int64_t ring_frames = 1764000 / test_signal::stride + test_signal::rate;

// Writes frames of 16-bit PCM in blocks of up to 4096, numbering them from 0 across blocks so that
// the encoder sees each frame's place in the whole signal. Returns false if opening, a write or
// the close fails.
bool write_signal(const std::string &path, int64_t frames, bool markers)
{
    SF_INFO info{};
    info.samplerate = test_signal::rate;
    info.channels = test_signal::channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f)
        return false;
    // Two samples per frame, matching the 2 * i index below.
    std::vector<int16_t> block(2 * 4096);
    bool ok = true;
    for (int64_t done = 0; done < frames && ok;) {
        const int64_t n = std::min<int64_t>(4096, frames - done);
        for (int64_t i = 0; i < n; i++)
            (markers ? marker_signal::encode : test_signal::encode)(done + i, &block[size_t(2 * i)]);
        ok = sf_writef_short(f, block.data(), n) == n;
        done += n;
    }
    // sf_close comes first in the condition so that the file is closed even after a failed write.
    // Its own result counts too, since closing can still have data to flush.
    return sf_close(f) == 0 && ok;
}

// Reads key=value lines, split at the first '=' so that a value may contain more of them. Lines
// without one are skipped, a repeated key keeps its last value, and a file that can't be opened
// gives an empty map.
std::map<std::string, std::string> read_report(const std::string &path)
{
    std::map<std::string, std::string> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (auto eq = line.find('='); eq != std::string::npos)
            out[line.substr(0, eq)] = line.substr(eq + 1);
    return out;
}

// The fallback stands in for a missing key only; a value that doesn't start with a number reads as
// 0.
int64_t number(const std::map<std::string, std::string> &m, const std::string &key, int64_t fallback = -1)
{
    auto it = m.find(key);
    return it == m.end() ? fallback : std::strtoll(it->second.c_str(), nullptr, 10);
}

// f must take exactly one double. Output beyond 47 characters is cut off.
std::string fmt(double v, const char *f = "%.0f")
{
    char s[48];
    snprintf(s, sizeof s, f, v);
    return s;
}

// The whole machine's CPU time so far, from /proc/stat: what every CPU spent
// busy (user, nice, system, irq, softirq), stolen by the hypervisor, and in all.
struct MachineTime {
    uint64_t busy = 0, steal = 0, total = 0;
};

// The values are counters since boot, so only the difference of two readings means anything. The
// fields are read in the kernel's order and must stay in it; the guest times that follow are left
// out because the kernel already counts them in user. If the file can't be read, everything stays
// 0.
MachineTime machine_time()
{
    MachineTime t;
    std::ifstream in("/proc/stat");
    std::string cpu;
    uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    in >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
    t.busy = user + nice + system + irq + softirq;
    t.steal = steal;
    t.total = t.busy + idle + iowait + steal;
    return t;
}

struct Row {
    std::string name, failure;
    double cpu_ms_per_s = 0, rss_mib = 0, switches_per_cycle = 0;
    double machine_busy_pct = 0, machine_steal_pct = 0; // of all CPUs while the client ran
    int64_t first_cycle_ns = -1;
    SinkAnalysis sink;
    std::map<std::string, std::string> report;
    ProfilerWindow profiler;
    NodeTimes node;
    Spread latency, busy;
    std::map<std::string, ThreadTime> threads; // by role (thread_role)
};

// What a client's thread does, by its name: PipeWire's data loop
// (realtime_thread) runs the process callbacks; "zulo" is the library's thread
// loop and "zulo-lines" its line writer; every other thread is the host's
// own (pw-cat's main loop, SDL's threads, the benchmark host's).
std::string thread_role(const std::string &name)
{
    if (name == realtime_thread)
        return "realtime";
    if (name == "zulo")
        return "loop";
    if (name == "zulo-lines")
        return "lines";
    return "host";
}

const char *const thread_roles[] = {"realtime", "loop", "host", "lines"};

// The client's node in the profiler's records: the busiest one that is not
// this runner's own.
NodeTimes client_node(const ProfilerWindow &w)
{
    // Busiest here means the most recorded cycles, not the most processing time. On a tie the
    // first node in the map's order stays.
    NodeTimes best;
    for (const auto &[name, times] : w.nodes)
        if (name != GraphWatch::capture_name && name != GraphWatch::reference_name && times.cycles > best.cycles)
            best = times;
    return best;
}

// The command line of a case's client, its files named from base.
std::vector<std::string> client_argv(const Case &c, const Args &args, const std::string &signal,
                                     const std::string &base)
{
    const std::string fpc = std::to_string(args.number("fpc", 64));
    const std::string seconds = std::to_string(args.number("seconds", 20));
    std::vector<std::string> argv;
    const std::vector<std::string> common = {"--file=" + signal, "--seconds=" + seconds, "--fpc=" + fpc,
                                             "--release-log=" + base + ".releases", "--report=" + base + ".report",
                                             std::string("--format=") + (c.f32 ? "f32" : "s16")};
    if (c.kind == Kind::zulo) {
        argv = {BENCH_HOST_ZULO, "--profile=" + c.profile, "--config=" + base + ".json",
                "--realtime=" + std::string(c.realtime ? "1" : "0")};
        argv.insert(argv.end(), common.begin(), common.end());
    } else if (c.kind == Kind::sdl || c.kind == Kind::ring) {
        argv = {c.kind == Kind::sdl ? BENCH_HOST_SDL : BENCH_HOST_RING};
        argv.insert(argv.end(), common.begin(), common.end());
    } else {
        argv = {"pw-cat", "--playback", "--latency", fpc, signal};
    }
    std::remove((base + ".releases").c_str());
    std::remove((base + ".report").c_str());
    return argv;
}

Row run_case(GraphWatch &watch, const Case &c, const Args &args, const std::string &signal, int64_t total,
             int64_t delay_ns)
{
    const std::string base = args.required("work") + "/" + args.text("slug", "run") + "-" + slug_of(c.name);
    const std::vector<std::string> argv = client_argv(c, args, signal, base);
    watch.start_recording();
    const MachineTime before = machine_time();
    const ChildRun run = run_child(argv, c.env, base + ".log", double(total) / test_signal::rate + 30);
    const MachineTime after = machine_time();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    watch.stop_recording();

    Row row;
    if (after.total > before.total) {
        row.machine_busy_pct = 100.0 * double(after.busy - before.busy) / double(after.total - before.total);
        row.machine_steal_pct = 100.0 * double(after.steal - before.steal) / double(after.total - before.total);
    }
    row.name = c.name;
    row.report = read_report(base + ".report");
    if (!run.started)
        row.failure = "could not start";
    else if (run.timed_out)
        row.failure = "killed after its time-out";
    else if (run.exit_code != 0)
        row.failure = "exit status " + std::to_string(run.exit_code) + ", see " + base + ".log";
    row.cpu_ms_per_s = run.cpu_s * 1000.0 / (double(total) / test_signal::rate);
    for (const auto &[name, t] : run.by_thread) {
        ThreadTime &k = row.threads[thread_role(name)];
        k.run_ns += t.run_ns;
        k.wakeups += t.wakeups;
        k.threads += t.threads;
    }
    row.rss_mib = double(run.max_rss_kib) / 1024.0;
    row.switches_per_cycle = double(run.switches) / (double(total) / double(args.number("fpc", 64)));
    row.first_cycle_ns = number(row.report, "first_cycle_ns");
    int64_t played = c.kind == Kind::pw_cat ? total : number(row.report, "frames_released", 0);
    if (c.name == "audio_format")
        played = std::min(total, ring_frames);
    row.sink = watch.markers() ? analyse_markers(watch.cycles(), watch.levels(), delay_ns, played, run.t_launch_ns,
                                                 read_release_log(base + ".releases"))
                               : analyse(watch.cycles(), watch.frames(), delay_ns, played, run.t_launch_ns,
                                         read_release_log(base + ".releases"));
    row.profiler = watch.profiler_window();
    row.node = client_node(row.profiler);
    row.latency = spread(row.sink.latency_ns);
    row.busy = spread(row.node.busy_ns);
    return row;
}

// Negative means not measured, as with the -1 that number returns for a missing key. 12345678 ns
// gives "12.3".
std::string ms(int64_t ns) { return ns < 0 ? "–" : fmt(double(ns) / 1e6, "%.1f"); }

void write_markdown(std::ostream &out, const std::vector<Row> &rows, const Args &args, const Calibration &cal,
                    uint32_t quantum, bool markers)
{
    const int64_t fpc = args.number("fpc", 64);
    const double period_us = double(fpc) * 1e6 / test_signal::rate;
    const Spread floor = spread(cal.floor_ns);
    out << "\n### " << args.text("condition", "run") << "\n\n";
    if (markers)
        out << "Graph rate and quantum negotiated; the streams are resampled, and each cycle carries about " << quantum
            << " frames of 44100 Hz audio. The signal carries a marker every " << marker_signal::spacing
            << " frames, found at the sink by its peak: latency is per marker, silence the exactly silent frames"
               " inside the run, lost the audio the run is short of; repeated frames cannot be told.";
    else
        out << "Graph at 44100 Hz, quantum " << quantum << " (period " << fmt(period_us) << " µs).";
    out << " " << args.number("seconds", 20) << " s of audio per client. Capture delay "
        << fmt(cal.capture_delay_ns / 1e3)
        << " µs; floor (a stream writing each frame in its own realtime callback): median "
        << fmt(floor.p50 / 1e3) << " µs, p99 " << fmt(floor.p99 / 1e3) << " µs.\n";
    if (!markers && quantum != uint32_t(fpc))
        out << "\n**The graph ran at quantum " << quantum << ", not " << fpc << ": these figures do not hold.**\n";
    for (const Row &r : rows)
        if (!r.failure.empty())
            out << "\n**" << r.name << " failed: " << r.failure << ".**\n";
    for (const Row &r : rows) {
        if (r.name.find("(realtime host)") == std::string::npos)
            continue;
        const int64_t priority = number(r.report, "realtime_priority", 0);
        out << "\n" << r.name << ": "
            << (priority > 0 ? "the host's thread ran at realtime priority " + std::to_string(priority)
                             : std::string("**the system refused realtime priority; the host ran at normal priority**"))
            << ".\n";
    }

    out << "\n| Client | CPU ms per s of audio | context switches per cycle | peak RSS MiB"
           " | create → first cycle ms | launch → first sound at sink ms | machine busy / stolen % |\n";
    out << "|---|---:|---:|---:|---:|---:|---:|\n";
    for (const Row &r : rows)
        out << "| " << r.name << " | " << fmt(r.cpu_ms_per_s, "%.1f") << " | " << fmt(r.switches_per_cycle, "%.1f")
            << " | " << fmt(r.rss_mib, "%.1f") << " | " << ms(r.first_cycle_ns) << " | " << ms(r.sink.first_sound_ns)
            << " | " << fmt(r.machine_busy_pct) << " / " << fmt(r.machine_steal_pct, "%.1f") << " |\n";

    const double audio_s = double(args.number("seconds", 20));
    out << "\nCPU per thread, ms per s of audio (wake-ups per s): PipeWire's data loop (the realtime thread that"
           " runs the process callbacks), the library's thread loop, the host's own threads, the library's line"
           " writer; sampled from /proc every 5 ms while the client ran.\n\n";
    out << "| Client | realtime thread | loop thread | host's threads | line writer |\n|---|---:|---:|---:|---:|\n";
    for (const Row &r : rows) {
        out << "| " << r.name << " |";
        for (const char *role : thread_roles) {
            auto it = r.threads.find(role);
            if (it == r.threads.end())
                out << " – |";
            else
                out << " " << fmt(double(it->second.run_ns) / 1e6 / audio_s, "%.1f") << " ("
                    << fmt(double(it->second.wakeups) / audio_s) << ") |";
        }
        out << "\n";
    }

    out << "\n| Client | silence inserted at sink, frames | lost | repeated | library: silence frames / host late"
           " | graph xruns | client node late | node busy per cycle p50 / p99 µs"
           " | latency p50 µs (frames) | p99 µs (frames) | p50 ÷ period | capture missed |\n";
    out << "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (const Row &r : rows) {
        const bool zulo = r.report.count("silence_frames") > 0;
        const bool has_latency = r.latency.n > 0;
        out << "| " << r.name << " | " << r.sink.silence << " | " << r.sink.lost << " | " << r.sink.repeated << " | "
            << (zulo ? std::to_string(number(r.report, "silence_frames")) + " / " +
                           std::to_string(number(r.report, "host_late"))
                     : "–")
            << " | " << (r.profiler.seen ? std::to_string(r.profiler.driver_xruns) : "–") << " | "
            << r.node.not_finished << " | "
            << (r.busy.n ? fmt(r.busy.p50 / 1e3, "%.1f") + " / " + fmt(r.busy.p99 / 1e3, "%.1f") : "–") << " | "
            << (has_latency ? fmt(r.latency.p50 / 1e3) + " (" + fmt(r.latency.p50 * 44100 / 1e9, "%.1f") + ")" : "–")
            << " | "
            << (has_latency ? fmt(r.latency.p99 / 1e3) + " (" + fmt(r.latency.p99 * 44100 / 1e9, "%.1f") + ")" : "–")
            << " | " << (has_latency ? fmt(r.latency.p50 / 1e3 / period_us, "%.2f") : "–") << " | "
            << r.sink.capture_gaps << " |\n";
    }
}

// One line per client: condition, client, CPU ms/s, peak RSS MiB, latency
// p50 and p99 µs, first sound ms, silence frames, graph xruns, then CPU per
// thread role (thread_roles), ms per s of audio ("NaN" for none).
void write_tsv(std::ostream &out, const std::vector<Row> &rows, const Args &args)
{
    const double audio_s = double(args.number("seconds", 20));
    for (const Row &r : rows) {
        out << args.text("condition", "run") << '\t' << r.name << '\t' << fmt(r.cpu_ms_per_s, "%.2f") << '\t'
            << fmt(r.rss_mib, "%.2f") << '\t' << (r.latency.n ? fmt(r.latency.p50 / 1e3, "%.1f") : "NaN") << '\t'
            << (r.latency.n ? fmt(r.latency.p99 / 1e3, "%.1f") : "NaN") << '\t' << ms(r.sink.first_sound_ns) << '\t'
            << r.sink.silence << '\t' << r.profiler.driver_xruns;
        for (const char *role : thread_roles) {
            auto it = r.threads.find(role);
            out << '\t' << (it == r.threads.end() ? std::string("NaN") : fmt(double(it->second.run_ns) / 1e6 / audio_s, "%.2f"));
        }
        out << '\n';
    }
}

// --clients=N: N processes of each case on the graph at once.
struct GroupRow {
    std::string name;
    int clients = 0, failed = 0;
    double cpu_ms_per_s = 0, cpu_max = 0, rss_mib = 0; // per client: mean, the busiest, mean peak RSS
    ProfilerWindow profiler;
};

GroupRow run_group(GraphWatch &watch, const Case &c, const Args &args, const std::string &signal, int64_t total,
                   int clients)
{
    const std::string base =
        args.required("work") + "/" + args.text("slug", "run") + "-" + slug_of(c.name) + "-x" + std::to_string(clients);
    std::vector<std::vector<std::string>> argvs;
    for (int i = 0; i < clients; i++)
        argvs.push_back(client_argv(c, args, signal, base + "-" + std::to_string(i)));
    watch.start_recording();
    const std::vector<ChildRun> runs = run_children(argvs, c.env, base + ".log", double(total) / test_signal::rate + 60);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    watch.stop_recording();
    GroupRow row;
    row.name = c.name;
    row.clients = clients;
    const double audio_s = double(total) / test_signal::rate;
    for (const ChildRun &r : runs) {
        row.failed += !r.started || r.timed_out || r.exit_code != 0;
        const double cpu = r.cpu_s * 1000.0 / audio_s;
        row.cpu_ms_per_s += cpu / clients;
        row.cpu_max = std::max(row.cpu_max, cpu);
        row.rss_mib += double(r.max_rss_kib) / 1024.0 / clients;
    }
    row.profiler = watch.profiler_window();
    return row;
}

void write_group_markdown(std::ostream &out, const std::vector<GroupRow> &rows, const Args &args)
{
    out << "\n### " << args.text("condition", "run") << ": " << rows.front().clients
        << " client processes at once\n\n"
        << args.number("seconds", 20) << " s of audio per client, every client of a row started together. CPU per"
        << " client (user + system, per s of audio): mean and the busiest; late cycles: the driver's cycles that"
        << " ended before a follower finished; busy: the driver's awake → finish over the cycle's duration.\n\n";
    out << "| Client | processes | CPU ms/s per client, mean | busiest | peak RSS MiB, mean | late cycles %"
           " | driver busy % | graph xruns | failed |\n|---|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (const GroupRow &r : rows) {
        const ProfilerWindow &p = r.profiler;
        out << "| " << r.name << " | " << r.clients << " | " << fmt(r.cpu_ms_per_s, "%.1f") << " | "
            << fmt(r.cpu_max, "%.1f") << " | " << fmt(r.rss_mib, "%.1f") << " | "
            << (p.cycles ? fmt(100.0 * double(p.late_cycles) / double(p.cycles), "%.2f") : "–") << " | "
            << (p.cycle_ns ? fmt(100.0 * double(p.driver_busy_ns) / double(p.cycle_ns), "%.1f") : "–") << " | "
            << (p.seen ? std::to_string(p.driver_xruns) : "–") << " | " << r.failed << " |\n";
    }
}

// The median size, so that a few odd cycles don't decide it: 64, 64 and 128 give 64. Returns 0
// when nothing was recorded.
uint32_t typical_quantum(const std::vector<CaptureCycle> &cycles)
{
    std::vector<uint32_t> sizes;
    for (const CaptureCycle &c : cycles)
        sizes.push_back(c.frames);
    if (sizes.empty())
        return 0;
    std::nth_element(sizes.begin(), sizes.begin() + std::ptrdiff_t(sizes.size() / 2), sizes.end());
    return sizes[sizes.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    const Args args(argc, argv);
    const int64_t seconds = args.number("seconds", 20);
    const int64_t fpc = args.number("fpc", 64);
    if (seconds < 1 || fpc < 1) {
        fprintf(stderr, "bench_e2e: --seconds and --fpc must be positive\n");
        return 2;
    }
    const std::vector<Case> cases = cases_named(args.text("cases", "all"));
    if (cases.empty()) {
        fprintf(stderr, "bench_e2e: no known case in --cases\n");
        return 2;
    }

    const int64_t total = seconds * test_signal::rate;
    // --signal=markers: for a graph that resamples the streams.
    const bool markers = args.text("signal", "indexed") == "markers";
    const std::string signal = args.required("work") + "/signal.wav";
    if (!write_signal(signal, total, markers)) {
        fprintf(stderr, "bench_e2e: cannot write %s\n", signal.c_str());
        return 1;
    }
    GraphWatch watch(args.text("sink", "zulo-null-sink"), int32_t(fpc), total + 10 * test_signal::rate, markers);
    if (!watch.error().empty()) {
        fprintf(stderr, "bench_e2e: %s\n", watch.error().c_str());
        return 1;
    }
    const Calibration cal = watch.calibrate(1.0);
    if (!cal.ok) {
        fprintf(stderr, "bench_e2e: the reference stream never reached the capture\n");
        return 1;
    }
    const uint32_t quantum = typical_quantum(watch.cycles());

    // --clients=N: many processes of each case at once; no sink analysis
    // (their signals mix), the graph's and the clients' cost only.
    if (const int64_t clients = args.number("clients", 0); clients > 0) {
        std::vector<GroupRow> rows;
        for (const Case &c : cases) {
            fprintf(stderr, "bench_e2e: %s, %lld × %s\n", args.text("condition", "run").c_str(), (long long)clients,
                    c.name.c_str());
            rows.push_back(run_group(watch, c, args, signal, total, int(clients)));
        }
        std::ofstream md(args.required("markdown"), std::ios::app);
        write_group_markdown(md, rows, args);
        for (const GroupRow &r : rows)
            if (r.failed)
                return 1;
        return 0;
    }

    std::vector<Row> rows;
    for (const Case &c : cases) {
        fprintf(stderr, "bench_e2e: %s, %s\n", args.text("condition", "run").c_str(), c.name.c_str());
        rows.push_back(run_case(watch, c, args, signal, total, cal.capture_delay_ns));
    }
    std::ofstream md(args.required("markdown"), std::ios::app);
    write_markdown(md, rows, args, cal, quantum, markers);
    std::ofstream tsv(args.required("tsv"), std::ios::app);
    write_tsv(tsv, rows, args);
    for (const Row &r : rows)
        if (!r.failure.empty())
            return 1;
    return 0;
}
