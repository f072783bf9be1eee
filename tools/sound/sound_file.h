// SPDX-License-Identifier: MIT
// Sound files as interleaved signed 16-bit or float frames, read whole with
// libsndfile (WAV, FLAC, Ogg and whatever else it knows).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zulo {

struct Pcm16 {
    std::vector<int16_t> samples; // interleaved, host byte order
    std::vector<float> floats;    // in place of samples where read as float
    int channels = 0;
    int rate = 0;
    std::string format; // e.g. "WAV (Microsoft), Signed 16 bit PCM"

    uint64_t frames() const { return channels ? (samples.size() + floats.size()) / size_t(channels) : 0; }
    const int16_t *frame(uint64_t f) const { return samples.data() + f * uint64_t(channels); }
    // The frames as bytes, whichever kind they are.
    const uint8_t *bytes() const
    {
        return floats.empty() ? reinterpret_cast<const uint8_t *>(samples.data())
                              : reinterpret_cast<const uint8_t *>(floats.data());
    }
    uint64_t byte_size() const { return samples.size() * sizeof(int16_t) + floats.size() * sizeof(float); }
};

// Reads the whole file. Returns an empty string, or why it could not: the
// file is missing or a directory, libsndfile does not know it, or it is too
// long to hold in memory. Floating-point files are clipped to full scale,
// unless as_float: then every file is read as float (integer ones scaled to
// -1.0..1.0) and float ones as they are, beyond full scale too.
std::string read_sound(const char *path, Pcm16 &out, bool as_float = false);

} // namespace zulo
