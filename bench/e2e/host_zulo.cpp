// SPDX-License-Identifier: MIT
// A host of the library for the end-to-end benchmark: plays the test signal
// from a WAV file through one transfer profile, the way an application
// would, and reports its start-up, its release times and the library's
// counters.
//
//   bench_host_zulo --profile=NAME --file=WAV --seconds=S --fpc=N
//                   --config=JSON --release-log=FILE --report=FILE [--realtime=1] [--format=f32]
//
// --realtime=1: the thread that plays asks for realtime priority
// (zulopw_acquire_realtime) first, and reports what it got.
// --format=f32: a float client (zulo_config_set_format), the file read as
// float (a 16-bit value v reads as v / 32768, exactly).
//
// Each profile is driven as its design intends:
//   notif_spice, signal_spice  get waits for the realtime side: one block per cycle
//   notif_callback             one block after each notify (the host's own callback),
//                              topping the pending audio up to the next cycle's demand
//   twin_cursor                nothing paces the host: it keeps two blocks ahead of
//                              the frames played, looking every half period
//   direct                     the direct path as the README's recipe: the host waits
//                              for each cycle's turn (zulopw_wait_sbuf_spoofed_loop)
//                              and fills that cycle's stream buffer
//   pull                       the pull mode: the stream's realtime thread calls the
//                              host's fill callback for each cycle's frames, copied
//                              from the signal read into memory before the start
//   audio_format               no host side: the whole allocation (one loop, from
//                              the start position past capacity and round to it)
//                              is filled before the start and plays in a loop
#include "args.h"
#include "host_support.h"

#include <zuloton-pw/zuloton-pw.h>

#include <semaphore.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int64_t tail_ms = 150; // lets the last blocks reach the sink before the stop
constexpr int64_t stall_ns = 2000000000; // a stream that plays nothing for this long has stopped

struct Host {
    zulopw_client *client = nullptr;
    SNDFILE *file = nullptr;
    int64_t fpc = 0, total = 0, done = 0;
    host::ReleaseLog *log = nullptr;
    bool f32 = false;

    // Reads up to n frames of the signal into p, in the client's format.
    int64_t read_frames(void *p, int64_t n)
    {
        return f32 ? sf_readf_float(file, static_cast<float *>(p), n) : sf_readf_short(file, static_cast<short *>(p), n);
    }

    // Reads the next block of the signal (fpc frames, or `frames`) into p
    // and releases it. False at the end.
    bool play_block(void *p, int64_t frames = -1)
    {
        const int64_t want = std::min(frames >= 0 ? frames : fpc, total - done);
        const int64_t got = want > 0 ? read_frames(p, want) : 0;
        if (want > 0) // a release of nothing carries no frame to time
            log->record(done, host::now_ns());
        zulopw_release_buffer(client, int32_t(std::max<int64_t>(got, 0)));
        done += std::max<int64_t>(got, 0);
        return got == want && done < total;
    }

    void play_lock_step()
    {
        while (void *p = zulopw_get_buffer(client))
            if (!play_block(p))
                break;
    }

    // Each block tops the pending audio up to the next cycle's demand, which
    // on a graph at another rate or quantum is not fpc frames.
    void play_on_notify(sem_t *notify)
    {
        while (void *p = zulopw_get_buffer(client)) {
            const int64_t demand = zulopw_next_cycle_frames(client);
            const int64_t pending = std::max(zulopw_pending_frames(client), 0);
            if (!play_block(p, demand > pending ? demand - pending : 0))
                break;
            timespec until;
            clock_gettime(CLOCK_REALTIME, &until);
            until.tv_sec += stall_ns / 1000000000;
            if (sem_timedwait(notify, &until) != 0)
                break;
            while (sem_trywait(notify) == 0) {
                // notifies that piled up while the host was busy count as one
            }
        }
    }

    void play_ahead()
    {
        const int64_t lead = 2;
        const timespec half_period{0, long(fpc * 500000000 / 44100)};
        int64_t written = 0, last_played = -1, last_progress = host::now_ns();
        for (;;) {
            zulopw_stats st;
            zulopw_get_stats(client, &st);
            // The first cycle plays the period before the wrap point; each later
            // one consumes one block from the start of the ring on.
            const int64_t consumed = std::max<int64_t>(0, int64_t(st.frames_played) / fpc - 1);
            if (int64_t(st.frames_played) != last_played) {
                last_played = int64_t(st.frames_played);
                last_progress = host::now_ns();
            } else if (host::now_ns() - last_progress > stall_ns) {
                return;
            }
            if (written < consumed + lead) {
                written++;
                if (!play_block(zulopw_get_buffer(client)))
                    return;
            } else {
                nanosleep(&half_period, nullptr);
            }
        }
    }

    // The direct path: each turn's buffer gets what the cycle takes.
    void play_direct()
    {
        const int64_t stride = client->format->stride;
        for (;;) {
            const int32_t turn = zulopw_wait_sbuf_spoofed_loop(client, int32_t(stall_ns / 1000000));
            if (turn == 0 || turn == -1)
                return;
            if (turn == -2) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            const uint32_t ask = uint32_t(zulopw_next_cycle_frames(client));
            auto *p = static_cast<uint8_t *>(zulopw_get_sbuf_spoofed_loop(client, ask));
            if (!p)
                continue;
            const uint32_t frames = uint32_t(zulopw_next_cycle_frames(client)); // this buffer's demand
            const int64_t want = std::min<int64_t>(frames, total - done);
            const int64_t got =
                want > 0 ? std::max<int64_t>(0, read_frames(p, want)) : 0;
            memset(p + got * stride, 0, size_t((frames - got) * stride));
            log->record(done, host::now_ns());
            zulopw_send_sbuf_spoofed_loop(client, frames);
            done += got;
            if (got < want || done >= total)
                return;
        }
    }

    // The pull mode: the signal in memory, copied by the fill callback on the
    // stream's realtime thread; this thread waits for the end.
    std::vector<int16_t> pcm;
    std::atomic<int64_t> pulled{0};

    bool load_signal()
    {
        pcm.resize(size_t(total) * 2);
        return sf_readf_short(file, pcm.data(), total) == total;
    }

    static int32_t fill(void *data, void *out, int32_t frames)
    {
        auto *self = static_cast<Host *>(data);
        const int64_t at = self->pulled.load(std::memory_order_relaxed);
        const int64_t n = std::min<int64_t>(frames, self->total - at);
        if (n <= 0)
            return 0;
        self->log->record(at, host::now_ns());
        memcpy(out, &self->pcm[size_t(at) * 2], size_t(n) * 2 * sizeof(int16_t));
        self->pulled.store(at + n, std::memory_order_release);
        return int32_t(n);
    }

    void play_pull()
    {
        int64_t last = -1, last_progress = host::now_ns();
        while (pulled.load(std::memory_order_acquire) < total) {
            const int64_t now = pulled.load(std::memory_order_acquire);
            if (now != last) {
                last = now;
                last_progress = host::now_ns();
            } else if (host::now_ns() - last_progress > stall_ns) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        done = pulled.load(std::memory_order_acquire);
    }

    // audio_format: the loop (the whole allocation) holds the signal so that
    // it plays in order from the read cursor on, looping the file if the loop
    // is longer.
    bool fill_loop()
    {
        const int64_t stride = client->format->stride;
        const int64_t ring = ZULOPW_LOOP_BYTES(client) / stride;
        const int64_t start = client->read_pos / stride;
        for (int64_t j = 0; j < ring;) {
            const int64_t pos = (start + j) % ring;
            const int64_t got = read_frames(client->sbuf + pos * stride, std::min(ring - pos, ring - j));
            if (got <= 0) {
                if (j == 0 || sf_seek(file, 0, SEEK_SET) < 0)
                    return false;
                continue;
            }
            j += got;
        }
        return true;
    }
};

void on_notify(void *notify) { sem_post(static_cast<sem_t *>(notify)); }

void write_config(const std::string &path, const std::string &profile, int64_t fpc)
{
    FILE *f = fopen(path.c_str(), "w");
    if (!f) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        exit(1);
    }
    fprintf(f, "{\"audio\": {\"profile\": \"%s\", \"fpc\": %lld}}\n", profile.c_str(), (long long)fpc);
    fclose(f);
}

} // namespace

int main(int argc, char **argv)
{
    const Args args(argc, argv);
    const std::string profile_arg = args.required("profile");
    // The direct path runs on a client of the default profile whose process
    // callback it replaces.
    const bool direct = profile_arg == "direct";
    const bool pull = profile_arg == "pull"; // on a client of the default profile too
    const std::string profile = direct || pull ? "notif_spice" : profile_arg;
    Host h;
    h.fpc = args.number("fpc", 64);
    const std::string config = args.required("config");
    write_config(config, profile, h.fpc);
    zulo_config_init(config.c_str());
    h.f32 = args.text("format", "s16") == "f32";
    if (h.f32 && zulo_config_set_format("f32") != 0)
        return 2;
    if (zuloexp_name_by_profile(zuloexp_profile) != profile) {
        fprintf(stderr, "unknown profile %s\n", profile.c_str());
        return 2;
    }

    SF_INFO info{};
    h.file = sf_open(args.required("file").c_str(), SFM_READ, &info);
    if (!h.file || info.channels != 2 || info.samplerate != 44100) {
        fprintf(stderr, "cannot read %s as 44100 Hz stereo\n", args.required("file").c_str());
        return 1;
    }
    h.total = std::min<int64_t>(info.frames, args.number("seconds", 20) * 44100);
    host::ReleaseLog log(size_t(2 * h.total / h.fpc + 16)); // blocks may be shorter than fpc
    h.log = &log;

    sem_t notify;
    sem_init(&notify, 0, 0);
    const int64_t t_create = host::now_ns();
    h.client = zulopw_create("bench_host_zulo", profile == "notif_callback" ? on_notify : nullptr, &notify);
    if (!h.client)
        return 1;

    if (pull && (!h.load_signal() || zulopw_set_fill_callback(h.client, Host::fill, &h) != 0)) {
        fprintf(stderr, "cannot set up the pull mode\n");
        return 1;
    }
    if (profile == "audio_format" && !h.fill_loop()) {
        fprintf(stderr, "cannot fill the ring from the file\n");
        return 1;
    }

    // Start-up ends with the first cycle that queued a buffer.
    std::atomic<bool> stop_watch{false};
    std::atomic<int64_t> first_cycle{0};
    std::thread watcher([&] {
        const timespec step{0, 50000};
        zulopw_stats st;
        while (!stop_watch.load()) {
            zulopw_get_stats(h.client, &st);
            if (st.cycles || __atomic_load_n(&h.client->direct_turns, __ATOMIC_RELAXED)) {
                first_cycle = host::now_ns() - t_create;
                return;
            }
            nanosleep(&step, nullptr);
        }
    });

    const int priority = args.number("realtime", 0) ? zulopw_acquire_realtime(h.client) : 0;
    if (direct)
        zulopw_update_process(h.client, process_spoofed_loop);
    zulopw_start(h.client);
    if (direct)
        h.play_direct();
    else if (pull)
        h.play_pull();
    else if (profile == "notif_spice" || profile == "signal_spice")
        h.play_lock_step();
    else if (profile == "notif_callback")
        h.play_on_notify(&notify);
    else if (profile == "twin_cursor")
        h.play_ahead();
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(h.total * 1000 / 44100));

    // The counters stop with the last block played: the silence of the tail
    // that follows is the end of the run, not a fault.
    zulopw_stats st;
    const int64_t give_up = host::now_ns() + 1000000000;
    for (;;) {
        zulopw_get_stats(h.client, &st);
        if (direct || int64_t(st.frames_played) >= h.done || host::now_ns() > give_up)
            break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(tail_ms));
    stop_watch = true;
    watcher.join();
    if (priority > 0)
        zulopw_drop_realtime(h.client);
    zulopw_stop(h.client);
    zulopw_destroy(h.client);
    sf_close(h.file);
    fflush(stdout);

    host::Report r;
    r.set("first_cycle_ns", first_cycle.load());
    r.set("frames_released", h.done);
    r.set("cycles", int64_t(st.cycles));
    r.set("frames_played", int64_t(st.frames_played));
    r.set("silence_frames", int64_t(st.silence_frames));
    r.set("overruns", int64_t(st.overruns));
    r.set("underruns", int64_t(st.underruns));
    r.set("out_of_buffers", int64_t(st.out_of_buffers));
    r.set("host_late", int64_t(st.host_late));
    r.set("realtime_priority", int64_t(priority));
    if (!log.write(args.required("release-log")) || !r.write(args.required("report"))) {
        fprintf(stderr, "cannot write the report\n");
        return 1;
    }
    return 0;
}
