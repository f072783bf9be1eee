// SPDX-License-Identifier: MIT
// The line writer's cost on a play whose every cycle prints a line (an idle
// notif_callback client's "BUFFER OVERRUN", as many as a 25 ms emulator
// queue's "BUFFER UNDERRUN"): cycles on the fake stream at the graph's pace
// (64 frames at 44100 Hz), the library's lines to /dev/null, and the writer
// thread's ("zulo-lines") CPU time and wake-ups from /proc, during the play
// and in the idle second after it; with coalescing off and at 1000 ms.
//
//   bench_line_writer [SECONDS]    (default 5)
#include "fake_stream.h"

#include <zuloton-pw/zuloton-pw.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

namespace {

struct ThreadFigures {
    int64_t cpu_ns = 0; // /proc/.../schedstat: time on a core
    long wakeups = 0;   // voluntary context switches: each a sleep that ended
};

ThreadFigures writer_figures()
{
    ThreadFigures f;
    DIR *d = opendir("/proc/self/task");
    for (dirent *e; d && (e = readdir(d));) {
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(task + "/comm");
        std::string name;
        if (!std::getline(comm, name) || name != "zulo-lines")
            continue;
        std::ifstream sched(task + "/schedstat");
        sched >> f.cpu_ns;
        std::ifstream status(task + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                f.wakeups = std::stol(line.substr(24));
    }
    if (d)
        closedir(d);
    return f;
}

void sleep_until(int64_t ns)
{
    const timespec ts{time_t(ns / 1000000000), long(ns % 1000000000)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
}

int64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

} // namespace

int main(int argc, char **argv)
{
    const double seconds = argc > 1 ? atof(argv[1]) : 5.0;
    const int out = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    FILE *report = fdopen(out, "w");

    fake::Stream stream(4, 8192 * 4, /*recording=*/false);
    stream.set_requested(64);
    fake::Client client(stream, process_notif_callback);
    zulo_lines_flush(1000); // starts the writer
    const int64_t cycle_ns = 64 * 1000000000LL / 44100;
    fprintf(report, "| coalescing | lines | writer CPU, ms/s of play | wake-ups/s in play | wake-ups in the idle second after |\n|---|---|---|---|---|\n");
    for (int interval : {0, 1000}) {
        zulo_set_line_coalescing(interval);
        zulo_lines_flush(1000);
        const ThreadFigures before = writer_figures();
        const int cycles = int(seconds * 44100 / 64);
        int64_t next = now_ns();
        for (int i = 0; i < cycles; i++) {
            client.cycle();
            stream.graph_take();
            next += cycle_ns;
            sleep_until(next);
        }
        const ThreadFigures played = writer_figures();
        sleep_until(now_ns() + 1100000000LL); // a count owed at 1000 ms goes out, then idle
        const ThreadFigures idle_from = writer_figures();
        sleep_until(now_ns() + 1000000000LL);
        const ThreadFigures idle_to = writer_figures();
        fprintf(report, "| %s | %d | %.3f | %.1f | %ld |\n", interval ? "1000 ms" : "off", cycles,
                double(played.cpu_ns - before.cpu_ns) / 1e6 / seconds, double(played.wakeups - before.wakeups) / seconds,
                idle_to.wakeups - idle_from.wakeups);
    }
    fflush(report);
    return 0;
}
