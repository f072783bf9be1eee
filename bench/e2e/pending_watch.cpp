// SPDX-License-Identifier: MIT
// Pending audio over time under a lock-step profile, on whatever graph the
// session runs: a host writes fpc frames per get (--host=naive, as a host
// that knows nothing of the graph) or zulopw_next_cycle_frames (--host=query)
// for --seconds, and once a second a line gives the frames played and the
// frames of silence played for want of audio, the audio pending in the library, the latency (pending plus the stream's own delay
// to the device), the warning lines so far and the process's CPU time.
//
//   bench_pending --seconds=S [--host=naive|query] [--profile=notif_spice]
//
// A host that falls behind stops at a null get. The library's own lines go
// to standard output with the report; filter on the leading "t=".
#include "args.h"

#include <zuloton-pw/zuloton-pw.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

double cpu_seconds()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    const Args args(argc, argv);
    const int64_t seconds = args.number("seconds", 60);
    const bool query = args.text("host", "naive") == "query";
    zulo_config_init(nullptr);
    zuloexp_profile = zuloexp_profile_by_name(args.text("profile", "notif_spice").c_str());
    zulopw_client *c = zulopw_create("bench-pending", nullptr, nullptr);
    if (!c)
        return 1;
    const int32_t stride = c->format->stride, fpc = c->format->fpc, rate = int32_t(c->format->info.rate);

    std::atomic<bool> stop{false};
    zulopw_start(c);
    std::thread host([&] {
        for (int64_t frame = 0; !stop;) {
            auto *out = static_cast<int16_t *>(zulopw_get_buffer(c));
            if (!out) {
                puts("bench_pending: a get returned null");
                break;
            }
            const int32_t frames = query ? zulopw_next_cycle_frames(c) : fpc;
            for (int32_t i = 0; i < frames * stride / 2; i++, frame++)
                out[i] = int16_t((frame / 100) % 2 ? 4000 : -4000);
            zulopw_release_buffer(c, frames);
        }
    });

    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = cpu_seconds();
    for (int64_t t = 1; t <= seconds; t++) {
        std::this_thread::sleep_until(t0 + std::chrono::seconds(t));
        zulopw_stats s;
        zulopw_get_stats(c, &s);
        pw_time time{};
        pw_stream_get_time_n(c->stream, &time, sizeof time);
        const double pending_ms = double(__atomic_load_n(&c->write_pos, __ATOMIC_ACQUIRE) / stride) * 1e3 / rate;
        const double delay_ms = time.rate.denom ? double(time.delay) * 1e3 * time.rate.num / time.rate.denom : 0;
        printf("t=%lld played=%llu silence=%llu pending_ms=%.1f latency_ms=%.1f graph_hz=%u underrun_lines=%llu "
               "extreme_lines=%llu overrun_lines=%llu host_late=%llu cpu_ms_per_s=%.0f\n",
               (long long)t, (unsigned long long)s.frames_played, (unsigned long long)s.silence_frames, pending_ms, pending_ms + delay_ms, time.rate.denom,
               (unsigned long long)s.underruns, (unsigned long long)s.extreme_underruns,
               (unsigned long long)s.overruns, (unsigned long long)s.host_late,
               (cpu_seconds() - cpu0) * 1e3 / double(t));
        fflush(stdout);
    }
    stop = true;
    zulopw_stop(c); // releases the host's get
    host.join();
    zulopw_destroy(c);
    return 0;
}
