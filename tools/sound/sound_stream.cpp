// SPDX-License-Identifier: MIT
#include "sound_stream.h"

#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace zulo {

namespace {

// The ring holds this much decoded audio; the decoder reads this many frames
// at a time.
constexpr int64_t ring_ms = 2000;
constexpr uint64_t chunk_frames = 4096;

std::string format_name(SNDFILE *file, int format)
{
    SF_FORMAT_INFO major{}, sub{};
    major.format = format & SF_FORMAT_TYPEMASK;
    sub.format = format & SF_FORMAT_SUBMASK;
    std::string name = sf_command(file, SFC_GET_FORMAT_INFO, &major, sizeof major) == 0 ? major.name : "unknown";
    if (sf_command(file, SFC_GET_FORMAT_INFO, &sub, sizeof sub) == 0)
        name += std::string(", ") + sub.name;
    return name;
}

} // namespace

struct SoundStream::SndFile {
    SNDFILE *handle = nullptr;
    ~SndFile()
    {
        if (handle)
            sf_close(handle);
    }
};

SoundStream::SoundStream() = default;

SoundStream::~SoundStream()
{
    stopping_.store(true);
    {
        std::lock_guard<std::mutex> hold(sleep_);
    }
    room_.notify_all();
    if (decoder_.joinable())
        decoder_.join();
}

std::string SoundStream::open(const char *path, SampleFormat sample)
{
    const std::string quoted = std::string("'") + path + "'";
    struct stat st;
    if (stat(path, &st) != 0)
        return "cannot open " + quoted + ": " + strerror(errno);
    if (S_ISDIR(st.st_mode))
        return quoted + " is a directory";
    SF_INFO info{};
    file_ = std::make_unique<SndFile>();
    file_->handle = sf_open(path, SFM_READ, &info);
    if (!file_->handle)
        return "cannot read " + quoted + " as a sound file: " + sf_strerror(nullptr);
    if (info.channels <= 0 || info.samplerate <= 0 || info.frames < 0)
        return "cannot read " + quoted + " as a sound file: it gives no channels, rate or length";
    // Float data beyond full scale is clipped rather than wrapped in 16-bit;
    // read as float it stays as it is.
    if (sample == SampleFormat::s16)
        sf_command(file_->handle, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    sample_ = sample;
    channels = info.channels;
    rate = info.samplerate;
    format = format_name(file_->handle, info.format);
    frames_ = uint64_t(info.frames);
    frame_bytes_ = uint32_t(channels) * (sample == SampleFormat::f32 ? 4 : 2);
    const uint64_t ring_frames = std::max<uint64_t>(uint64_t(rate) * ring_ms / 1000, 4 * chunk_frames);
    ring_.assign(size_t(ring_frames * frame_bytes_), 0);

    // The decoder takes no signal: a stop signal goes to the thread that
    // plays, whose sleep it ends.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    decoder_ = std::thread([this] { decode(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return {};
}

void SoundStream::decode()
{
    const uint64_t size = ring_.size();
    const uint64_t chunk = chunk_frames * frame_bytes_;
    while (!stopping_.load()) {
        const uint64_t head = head_.load(std::memory_order_relaxed);
        const uint64_t room = size - (head - tail_.load(std::memory_order_acquire));
        if (room < std::min(chunk, size)) {
            // Full: copy() wakes us once it has taken a chunk's worth.
            std::unique_lock<std::mutex> hold(sleep_);
            room_.wait_for(hold, std::chrono::milliseconds(100));
            continue;
        }
        const uint64_t at = head % size;
        const uint64_t want = std::min(std::min(room, size - at) / frame_bytes_, chunk_frames); // contiguous
        void *to = ring_.data() + at;
        const sf_count_t got = sample_ == SampleFormat::f32
                                   ? sf_readf_float(file_->handle, static_cast<float *>(to), sf_count_t(want))
                                   : sf_readf_short(file_->handle, static_cast<short *>(to), sf_count_t(want));
        if (got > 0)
            head_.store(head + uint64_t(got) * frame_bytes_, std::memory_order_release);
        else
            ended_.store(true); // the end, or a read error: what follows plays as silence
        data_.notify_all();
        if (got <= 0)
            return;
    }
}

uint64_t SoundStream::take(uint64_t count, uint8_t *dst, bool wait)
{
    const uint64_t size = ring_.size();
    const uint64_t chunk = chunk_frames * frame_bytes_;
    uint64_t done = 0;
    while (done < count) {
        const uint64_t tail = tail_.load(std::memory_order_relaxed);
        const uint64_t head = head_.load(std::memory_order_acquire);
        if (head == tail) {
            if (!wait || (ended_.load() && head_.load(std::memory_order_acquire) == tail))
                break;
            // The decoder is behind (the start): wait for its next chunk.
            std::unique_lock<std::mutex> hold(sleep_);
            data_.wait_for(hold, std::chrono::milliseconds(10));
            continue;
        }
        const uint64_t at = tail % size;
        const uint64_t n = std::min({head - tail, count - done, size - at});
        if (dst)
            memcpy(dst + done, ring_.data() + at, size_t(n));
        tail_.store(tail + n, std::memory_order_release);
        done += n;
        // A chunk's room again: the decoder may be waiting for it.
        if (size - (head - tail - n) >= chunk && (tail / chunk) != ((tail + n) / chunk))
            room_.notify_one();
    }
    return done;
}

void SoundStream::wait_ahead(uint64_t bytes)
{
    bytes = std::min<uint64_t>(bytes, ring_.size());
    while (decoder_.joinable() && !ended_.load() &&
           head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_relaxed) < bytes) {
        std::unique_lock<std::mutex> hold(sleep_);
        data_.wait_for(hold, std::chrono::milliseconds(10));
    }
}

void SoundStream::copy(uint64_t from, uint64_t count, uint8_t *dst, bool wait)
{
    if (!decoder_.joinable()) { // not opened, or refused
        memset(dst, 0, size_t(count));
        return;
    }
    const uint64_t tail = tail_.load(std::memory_order_relaxed);
    // Bytes before the ring's reader are gone: silence in their place.
    const uint64_t gone = from < tail ? std::min(count, tail - from) : 0;
    memset(dst, 0, size_t(gone));
    if (from > tail)
        take(from - tail, nullptr, wait);
    const uint64_t got = take(count - gone, dst + gone, wait);
    memset(dst + gone + got, 0, size_t(count - gone - got));
}

} // namespace zulo
