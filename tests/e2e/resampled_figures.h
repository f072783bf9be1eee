// SPDX-License-Identifier: MIT
// Glitch figures of a capture at another rate than the audio sent.
#pragma once

#include "glitch_budget.h"
#include "wav.h"

namespace e2e {

// Through the resampler no sample comes back as sent: the audio heard short
// of the audio sent (sent_frames at sent_rate), and the silence inside it,
// in frames of the capture.
zulo::test::GlitchFigures resampled_figures(const zulo::test::Wav &heard, size_t sent_frames, int sent_rate);

} // namespace e2e
