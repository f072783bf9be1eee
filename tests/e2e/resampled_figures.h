// SPDX-License-Identifier: MIT
// Glitch figures of a capture of the pattern sent, at its rate or through the
// resampler, and pw-play's figures on the same graph.
#pragma once

#include "glitch_budget.h"
#include "wav.h"

#include <cstdint>
#include <string>
#include <vector>

namespace e2e {

// Through the resampler no sample comes back as sent: the audio heard short
// of the audio sent (sent_frames at sent_rate), and the silence inside it,
// in frames of the capture.
zulo::test::GlitchFigures resampled_figures(const zulo::test::Wav &heard, size_t sent_frames, int sent_rate);

// Glitch figures of a capture, at `capture_rate`, of `pattern` (the
// session's rate and channels): channel by channel where the capture ran at
// the pattern's rate, else as resampled_figures.
zulo::test::GlitchFigures pattern_figures(const std::vector<int16_t> &pattern, const zulo::test::Wav &heard,
                                          int capture_rate, bool ignore_tail);

// pw-play's figures for `pattern` on the session's graph as it is: played
// from `<name>.wav` at 64 frames a cycle, recorded at `capture_rate` into
// `<name>-capture.wav`, the tail pw-play drops left out.
zulo::test::GlitchFigures pw_play_pattern_figures(const std::string &name, const std::vector<int16_t> &pattern,
                                                  int capture_rate);

} // namespace e2e
