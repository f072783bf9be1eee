// SPDX-License-Identifier: MIT
// A sound file decoded as it plays: libsndfile (WAV, FLAC, Ogg and whatever
// else it knows) reads chunks on a thread of its own into a ring of a few
// seconds, and the player copies its bytes from there in order. Memory stays
// the same whatever the file's length.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zulo {

// How the frames come out: interleaved, host byte order.
enum class SampleFormat { s16, f32 };

class SoundStream {
public:
    SoundStream();
    ~SoundStream();
    SoundStream(const SoundStream &) = delete;
    SoundStream &operator=(const SoundStream &) = delete;

    // Opens the file and starts decoding it. Returns an empty string, or why
    // it cannot be played: missing, a directory, not a sound file libsndfile
    // knows. Floating-point data beyond full scale is clipped in s16.
    std::string open(const char *path, SampleFormat sample = SampleFormat::s16);

    int channels = 0;
    int rate = 0;
    std::string format;  // e.g. "WAV (Microsoft), Signed 16 bit PCM"
    uint64_t frames() const { return frames_; }
    uint32_t frame_bytes() const { return frame_bytes_; }

    // Copies bytes [from, from + count) of the decoded audio to dst, zeros
    // past its end (or past a read error). Calls go forward: from is never
    // before the end of an earlier call's bytes (bytes skipped are dropped).
    // One thread calls it. It takes no lock while the ring holds the bytes
    // (a realtime thread may call it) and waits only while the decoder is
    // behind, which it is at most at the start.
    // With wait false it never waits (a realtime thread's call): bytes the
    // decoder has not reached yet come out as zeros.
    void copy(uint64_t from, uint64_t count, uint8_t *dst, bool wait = true);
    // Waits until the decoder is bytes ahead of the reader, or at the end.
    void wait_ahead(uint64_t bytes);

private:
    void decode();
    uint64_t take(uint64_t count, uint8_t *dst, bool wait); // bytes copied out of the ring

    struct SndFile;
    std::unique_ptr<SndFile> file_;
    SampleFormat sample_ = SampleFormat::s16;
    uint64_t frames_ = 0;
    uint32_t frame_bytes_ = 0;

    // Decoded bytes, a single-producer single-consumer ring: the decoder
    // writes at head_, copy() reads at tail_ (both running counts).
    std::vector<uint8_t> ring_;
    std::atomic<uint64_t> head_{0}, tail_{0};
    std::atomic<bool> ended_{false};    // the decoder reached the end (or an error): no bytes after head_
    std::atomic<bool> stopping_{false}; // the destructor asks the decoder to end
    // Sleeps only: the decoder while the ring is full, copy() while it is
    // empty. Each wait is a slice, so a wake-up that slips past costs a
    // slice at most.
    std::mutex sleep_;
    std::condition_variable room_, data_;
    std::thread decoder_;
};

} // namespace zulo
