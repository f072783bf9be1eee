// SPDX-License-Identifier: MIT
#include "resampled_figures.h"

#include "channel_match.h"
#include "e2e_session.h"

#include <algorithm>

// Weighs a capture against the pattern sent: through the channel matcher when both ran at one
// rate, otherwise only by the amounts of sound and silence between the first and last sounding
// frames. The pw-play path writes the pattern to a file, records the sink around its playback and
// puts that capture through the same choice.
zulo::test::GlitchFigures e2e::resampled_figures(const zulo::test::Wav &heard, size_t sent_frames, int sent_rate)
{
    const size_t n = heard.frames();
    auto silent = [&](size_t i) {
        for (int c = 0; c < heard.channels; c++)
            if (heard.samples[i * size_t(heard.channels) + size_t(c)])
                return false;
        return true;
    };
    // In capture frames, fraction dropped: 44100 sent at 44100 Hz make 48000 at 48000 Hz.
    const size_t sent = size_t(double(sent_frames) * heard.rate / sent_rate);
    size_t first = n, last = 0, quiet = 0;
    for (size_t i = 0; i < n; i++)
        if (!silent(i)) {
            first = std::min(first, i);
            last = i;
        }
    // Nothing sounded, or an empty capture: all is missing, and the unsigned span below would
    // wrap.
    if (first == n)
        return zulo::test::GlitchFigures{sent, 0, 0};
    for (size_t i = first; i <= last; i++)
        quiet += silent(i);
    const size_t audio = last - first + 1 - quiet;
    // With 48000 sent, a span of 47900 holding 100 quiet frames gives 200 missing.
    return zulo::test::GlitchFigures{audio < sent ? sent - audio : 0, quiet, 0};
}

zulo::test::GlitchFigures e2e::pattern_figures(const std::vector<int16_t> &pattern, const zulo::test::Wav &heard,
                                               int capture_rate, bool ignore_tail)
{
    constexpr int kRate = zulo::test::PwSession::kRate;
    // ignore_tail has no effect on this path.
    if (capture_rate != kRate)
        return resampled_figures(heard, pattern.size() / zulo::test::PwSession::kChannels, kRate);
    return zulo::test::match_channels(pattern, heard.samples, heard.channels).glitches(ignore_tail);
}

zulo::test::GlitchFigures e2e::pw_play_pattern_figures(const std::string &name, const std::vector<int16_t> &pattern,
                                                       int capture_rate)
{
    const std::string file = file_path(name + ".wav");
    const std::string capture = file_path(name + "-capture.wav");
    using zulo::test::PwSession;
    zulo::test::write_wav(file, zulo::test::Wav{PwSession::kRate, PwSession::kChannels, pattern});
    session().capture_start(capture, capture_rate);
    session().play(file, 64);
    sleep_s(0.3);
    session().capture_stop();
    return pattern_figures(pattern, zulo::test::read_wav(capture), capture_rate, /*ignore_tail=*/true);
}
