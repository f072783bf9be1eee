// SPDX-License-Identifier: MIT
// The SDL2 peer for the end-to-end benchmark: plays the test signal from a
// WAV file through SDL's audio callback (SDL_AUDIODRIVER=pipewire, buffers of
// --fpc samples), the way an SDL game does, and reports its start-up and
// release times.
//
//   bench_host_sdl --file=WAV --seconds=S --fpc=N --release-log=FILE --report=FILE [--format=f32]
//
// --format=f32: the device opened for AUDIO_F32LSB, the file read as float.
#include "args.h"
#include "host_support.h"

#include <SDL.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

constexpr int64_t tail_ms = 150; // lets the last blocks reach the sink before the close

struct Player {
    SNDFILE *file = nullptr;
    int64_t total = 0, done = 0, t_open = 0;
    host::ReleaseLog *log = nullptr;
    std::atomic<int64_t> first_callback{0};
    std::atomic<bool> finished{false};
    bool f32 = false;
};

// SDL's audio thread: the next frames of the signal, silence after its end.
void SDLCALL fill(void *data, Uint8 *stream, int len)
{
    auto *p = static_cast<Player *>(data);
    if (!p->first_callback.load(std::memory_order_relaxed))
        p->first_callback = host::now_ns() - p->t_open;
    const int64_t stride = p->f32 ? 8 : 4;
    const int64_t frames = len / stride;
    const int64_t want = std::min(frames, p->total - p->done);
    const int64_t read = want <= 0 ? 0
                         : p->f32  ? sf_readf_float(p->file, reinterpret_cast<float *>(stream), want)
                                   : sf_readf_short(p->file, reinterpret_cast<short *>(stream), want);
    const int64_t got = std::max<int64_t>(0, read);
    memset(stream + got * stride, 0, size_t(len - got * stride));
    if (got > 0)
        p->log->record(p->done, host::now_ns());
    p->done += got;
    if (p->done >= p->total || got < want)
        p->finished = true;
}

} // namespace

int main(int argc, char **argv)
{
    const Args args(argc, argv);
    const int64_t fpc = args.number("fpc", 64);
    Player p;
    p.f32 = args.text("format", "s16") == "f32";
    SF_INFO info{};
    p.file = sf_open(args.required("file").c_str(), SFM_READ, &info);
    if (!p.file || info.channels != 2 || info.samplerate != 44100) {
        fprintf(stderr, "cannot read %s as 44100 Hz stereo\n", args.required("file").c_str());
        return 1;
    }
    p.total = std::min<int64_t>(info.frames, args.number("seconds", 20) * 44100);
    host::ReleaseLog log(size_t(p.total / 16 + 16));
    p.log = &log;

    p.t_open = host::now_ns();
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        fprintf(stderr, "SDL_InitSubSystem: %s\n", SDL_GetError());
        return 1;
    }
    SDL_AudioSpec want{}, have{};
    want.freq = 44100;
    want.format = p.f32 ? AUDIO_F32LSB : AUDIO_S16LSB;
    want.channels = 2;
    want.samples = Uint16(fpc);
    want.callback = fill;
    want.userdata = &p;
    const SDL_AudioDeviceID dev = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (!dev) {
        fprintf(stderr, "SDL_OpenAudioDevice: %s\n", SDL_GetError());
        return 1;
    }
    SDL_PauseAudioDevice(dev, 0);
    while (!p.finished.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(tail_ms));
    const char *driver = SDL_GetCurrentAudioDriver();
    host::Report r;
    r.set("driver", driver ? driver : "none");
    r.set("buffer_samples", int64_t(have.samples));
    SDL_CloseAudioDevice(dev);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    sf_close(p.file);

    r.set("first_cycle_ns", p.first_callback.load());
    r.set("frames_released", p.done);
    if (!log.write(args.required("release-log")) || !r.write(args.required("report"))) {
        fprintf(stderr, "cannot write the report\n");
        return 1;
    }
    return 0;
}
