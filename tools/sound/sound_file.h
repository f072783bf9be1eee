// SPDX-License-Identifier: MIT
// Sound files as interleaved signed 16-bit frames, read whole with
// libsndfile (WAV, FLAC, Ogg and whatever else it knows).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zulo {

struct Pcm16 {
    std::vector<int16_t> samples; // interleaved, host byte order
    int channels = 0;
    int rate = 0;
    std::string format; // e.g. "WAV (Microsoft), Signed 16 bit PCM"

    uint64_t frames() const { return channels ? samples.size() / size_t(channels) : 0; }
    const int16_t *frame(uint64_t f) const { return samples.data() + f * uint64_t(channels); }
};

// Reads the whole file. Returns an empty string, or why it could not: the
// file is missing or a directory, libsndfile does not know it, or it is too
// long to hold in memory. Floating-point files are clipped to full scale.
std::string read_sound(const char *path, Pcm16 &out);

} // namespace zulo
