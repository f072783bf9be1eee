// SPDX-License-Identifier: MIT
#include "tone_analysis.h"

#include <algorithm>
#include <cstdlib>

namespace e2e {

// Trims silence from both ends, then walks the remaining frames once, filling the counts and
// collecting the rising zero crossings of channel 0. The frequency comes last, from the spacing of
// those crossings. Without a sounding frame the report stays all zeros; with fewer than three
// crossings the frequency stays 0.
ToneReport analyse_tone(const std::vector<int16_t> &samples, int channels, int rate, int max_step)
{
    ToneReport r;
    const size_t n = channels > 0 ? samples.size() / size_t(channels) : 0;
    auto at = [&](size_t i, int c = 0) { return int(samples[i * size_t(channels) + size_t(c)]); };
    auto silent = [&](size_t i) {
        for (int c = 0; c < channels; c++)
            if (at(i, c))
                return false;
        return true;
    };
    size_t first = 0, last = n;
    while (first < n && silent(first))
        first++;
    while (last > first && silent(last - 1))
        last--;
    if (first == last)
        return r;
    r.frames = last - first;

    // The sine is 0 for single samples only (where it crosses); a silent
    // frame next to another one lies in a gap.
    auto in_gap = [&](size_t i) {
        return silent(i) && ((i > first && silent(i - 1)) || (i + 1 < last && silent(i + 1)));
    };
    std::vector<double> crossings;
    for (size_t i = first; i < last; i++) {
        r.peak = std::max(r.peak, std::abs(at(i)));
        for (int c = 1; c < channels; c++)
            if (at(i, c) != at(i)) {
                r.channel_mismatches++;
                break;
            }
        if (in_gap(i)) {
            // Counts a run on its opening frame only. The first frame sounds, so it is never in a
            // gap and i - 1 stays in range.
            r.gaps += !in_gap(i - 1);
            r.gap_frames++;
            continue;
        }
        // The step out of silence belongs to the gap and must not count as a jump too.
        if (i == first || in_gap(i - 1))
            continue;
        const int prev = at(i - 1), cur = at(i);
        if (std::abs(cur - prev) > max_step)
            r.jumps++;
        // A straight line places the crossing: -100 at frame 9 and 300 at frame 10 give 9.25.
        if (prev < 0 && cur >= 0)
            crossings.push_back(double(i - 1) + double(-prev) / double(cur - prev));
    }
    if (crossings.size() < 3)
        return r;

    // Periods between rising crossings; those around a glitch are left out.
    std::vector<double> periods;
    for (size_t i = 1; i < crossings.size(); i++)
        periods.push_back(crossings[i] - crossings[i - 1]);
    std::vector<double> sorted = periods;
    std::nth_element(sorted.begin(), sorted.begin() + long(sorted.size() / 2), sorted.end());
    const double median = sorted[sorted.size() / 2];
    double sum = 0;
    size_t kept = 0;
    for (double p : periods)
        if (std::abs(p - median) < 1.0) {
            sum += p;
            kept++;
        }
    // The median is itself one of the periods, so kept is at least 1 and sum is above zero.
    r.frequency_hz = double(rate) * double(kept) / sum;
    return r;
}

} // namespace e2e
