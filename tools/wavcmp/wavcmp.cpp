// SPDX-License-Identifier: MIT
// zulo-wavcmp SENT.wav CAPTURE.wav [MIN_MATCH_PERCENT]
//   Says how a capture of the sink compares with what was sent: durations,
//   peaks, where the sent audio starts, how much of it arrived bit-exact and
//   in order, and what came between (inserted silence, lost frames). Exit 0
//   when at least MIN_MATCH_PERCENT (default 99) of the sent frames arrived.
// zulo-wavcmp --info FILE.wav
//   Prints the file's duration and peak.
#include "wav.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

double seconds(size_t frames, int rate)
{
    return double(frames) / rate;
}

std::string peak_text(const zulo::test::Wav &w)
{
    int peak = 0;
    for (int16_t s : w.samples)
        peak = std::max(peak, std::abs(int(s)));
    char text[32];
    if (peak)
        snprintf(text, sizeof text, "%.1f dBFS", 20.0 * std::log10(peak / 32768.0));
    else
        snprintf(text, sizeof text, "silence");
    return text;
}

void print_file(const char *label, const zulo::test::Wav &w)
{
    printf("%-9s %.3f s, %d Hz, %d channels, peak %s\n", label, seconds(w.frames(), w.rate), w.rate, w.channels,
           peak_text(w).c_str());
}

int compare(const char *sent_path, const char *captured_path, double min_match)
{
    const zulo::test::Wav sent = zulo::test::read_wav(sent_path);
    const zulo::test::Wav cap = zulo::test::read_wav(captured_path);
    print_file("sent", sent);
    print_file("captured", cap);
    if (sent.rate != cap.rate || sent.channels != cap.channels) {
        printf("the two differ in rate or channels: no sample comparison\n");
        return 1;
    }
    const zulo::test::Match m = zulo::test::match_pattern(sent.samples, cap.samples, sent.channels);
    if (!m.found) {
        printf("none of the sent audio is in the capture\n");
        return 1;
    }
    const double percent = sent.frames() ? 100.0 * double(m.matched) / double(sent.frames()) : 0.0;
    printf("offset    the sent audio starts %.3f s into the capture\n", seconds(m.capture_offset, cap.rate));
    printf("matched   %zu of %zu sent frames (%.2f %%) arrived bit-exact and in order\n", m.matched, sent.frames(),
           percent);
    printf("inserted  %zu frames of silence (%.1f ms), %zu frames never sent, %zu repeated\n", m.silence,
           1000.0 * seconds(m.silence, cap.rate), m.unknown, m.repeated);
    printf("lost      %zu frames: %zu at the start, %zu inside, %zu at the end\n",
           m.sent_offset + m.lost + m.missing_tail, m.sent_offset, m.lost, m.missing_tail);
    return percent >= min_match ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    try {
        if (argc == 3 && strcmp(argv[1], "--info") == 0) {
            print_file(argv[2], zulo::test::read_wav(argv[2]));
            return 0;
        }
        if (argc == 3 || argc == 4)
            return compare(argv[1], argv[2], argc == 4 ? atof(argv[3]) : 99.0);
    } catch (const std::exception &e) {
        fprintf(stderr, "zulo-wavcmp: %s\n", e.what());
        return 2;
    }
    fprintf(stderr, "usage: zulo-wavcmp SENT.wav CAPTURE.wav [MIN_MATCH_PERCENT]\n"
                    "       zulo-wavcmp --info FILE.wav\n");
    return 2;
}
