// SPDX-License-Identifier: MIT
#include "sound_file.h"

#include <sndfile.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace zulo {

namespace {

// Samples held in memory at most: a little over an hour of 44100 Hz stereo.
constexpr uint64_t max_samples = uint64_t(1) << 28;

// The format word packs the container and the sample encoding; each is masked out and looked up on
// its own, and an encoding with no name leaves the container's name alone.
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

std::string read_sound(const char *path, Pcm16 &out, bool as_float)
{
    // Clears what an earlier read left, so a failed call leaves no old audio and only one of
    // samples and floats is ever filled, which frames() and bytes() count on.
    out = Pcm16{};
    const std::string quoted = std::string("'") + path + "'";
    struct stat st;
    if (stat(path, &st) != 0)
        return "cannot open " + quoted + ": " + strerror(errno);
    if (S_ISDIR(st.st_mode))
        return quoted + " is a directory";
    SF_INFO info{};
    SNDFILE *file = sf_open(path, SFM_READ, &info);
    if (!file)
        return "cannot read " + quoted + " as a sound file: " + sf_strerror(nullptr);
    // The signs are tested before the casts, since a negative count would turn into a huge
    // unsigned one. At the limit, 2^28 samples take 512 MiB as 16-bit or 1 GiB as float.
    if (info.channels <= 0 || info.frames < 0 || uint64_t(info.frames) * uint64_t(info.channels) > max_samples) {
        sf_close(file);
        return quoted + " is too long to play from memory";
    }
    out.channels = info.channels;
    out.rate = info.samplerate;
    out.format = format_name(file, info.format);
    const size_t samples = size_t(info.frames) * size_t(info.channels);
    sf_count_t got;
    if (as_float) {
        // Sized up front because libsndfile writes straight into the buffer; the read call counts
        // frames, not samples.
        out.floats.assign(samples, 0.0f);
        got = sf_readf_float(file, out.floats.data(), info.frames);
    } else {
        // Float data beyond full scale is clipped rather than wrapped.
        sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
        out.samples.assign(samples, 0);
        got = sf_readf_short(file, out.samples.data(), info.frames);
    }
    sf_close(file);
    // A truncated file plays what it holds.
    const size_t kept = size_t(got > 0 ? got : 0) * size_t(info.channels);
    // If a stereo header promises 1000 frames but 600 decode, 2000 samples shrink to 1200,
    // dropping the zeros behind them.
    if (as_float)
        out.floats.resize(kept);
    else
        out.samples.resize(kept);
    return {};
}

} // namespace zulo
