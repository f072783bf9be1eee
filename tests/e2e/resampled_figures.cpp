// SPDX-License-Identifier: MIT
#include "resampled_figures.h"

#include <algorithm>

zulo::test::GlitchFigures e2e::resampled_figures(const zulo::test::Wav &heard, size_t sent_frames, int sent_rate)
{
    const size_t n = heard.frames();
    auto silent = [&](size_t i) {
        for (int c = 0; c < heard.channels; c++)
            if (heard.samples[i * size_t(heard.channels) + size_t(c)])
                return false;
        return true;
    };
    const size_t sent = size_t(double(sent_frames) * heard.rate / sent_rate);
    size_t first = n, last = 0, quiet = 0;
    for (size_t i = 0; i < n; i++)
        if (!silent(i)) {
            first = std::min(first, i);
            last = i;
        }
    if (first == n)
        return zulo::test::GlitchFigures{sent, 0, 0};
    for (size_t i = first; i <= last; i++)
        quiet += silent(i);
    const size_t audio = last - first + 1 - quiet;
    return zulo::test::GlitchFigures{audio < sent ? sent - audio : 0, quiet, 0};
}
