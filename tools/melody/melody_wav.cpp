// SPDX-License-Identifier: MIT
// zulo-melody-wav OUT.wav [SECONDS [RATE [CHANNELS]]]: writes the demo's tune
// as a 16-bit PCM WAV file (default 6 s, 44100 Hz, stereo).
#include "melody.h"

#include <sndfile.h>

#include <cstdio>
#include <cstdlib>

// Checks the arguments, has render_melody make the whole tune in memory, and writes it out through
// libsndfile. Exits with 2 for bad arguments and 1 when the file cannot be opened, written or
// closed.
int main(int argc, char **argv)
{
    if (argc < 2 || argc > 5) {
        fprintf(stderr, "usage: zulo-melody-wav OUT.wav [SECONDS [RATE [CHANNELS]]]\n");
        return 2;
    }
    const double seconds = argc > 2 ? atof(argv[2]) : 6.0;
    const int rate = argc > 3 ? atoi(argv[3]) : 44100;
    const int channels = argc > 4 ? atoi(argv[4]) : 2;
    // Text that is not a number comes out of atof and atoi as 0, which these ranges refuse.
    if (seconds <= 0 || seconds > 600 || rate < 8000 || rate > 384000 || channels < 1 || channels > 64) {
        fprintf(stderr, "zulo-melody-wav: SECONDS 0..600, RATE 8000..384000, CHANNELS 1..64\n");
        return 2;
    }
    const std::vector<int16_t> samples = zulo::render_melody(rate, channels, seconds);

    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *file = sf_open(argv[1], SFM_WRITE, &info);
    if (!file) {
        fprintf(stderr, "zulo-melody-wav: cannot write %s: %s\n", argv[1], sf_strerror(nullptr));
        return 1;
    }
    // libsndfile counts frames here, not samples: 6 s of stereo at 44100 Hz is 529200 samples but
    // 264600 frames.
    const sf_count_t frames = sf_count_t(samples.size() / size_t(channels));
    const bool ok = sf_writef_short(file, samples.data(), frames) == frames;
    if (!ok)
        fprintf(stderr, "zulo-melody-wav: writing %s failed: %s\n", argv[1], sf_strerror(file));
    // sf_close comes first in the condition so that the file is closed even after a failed write.
    return sf_close(file) == 0 && ok ? 0 : 1;
}
