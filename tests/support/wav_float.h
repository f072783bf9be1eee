// SPDX-License-Identifier: MIT
// Float WAV files (libsndfile) and a float test signal that maps onto the
// 16-bit one, so that the channel match of the 16-bit captures serves float
// captures too, bit for bit.
#pragma once

#include "channel_match.h"
#include "pw_session.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zulo::test {

struct FloatWav {
  int rate = 0;
  int channels = 0;
  std::vector<float> samples;  // interleaved
};

// Reads a WAV file's samples as float, exactly as stored where it holds
// floats. Throws std::runtime_error naming the problem.
FloatWav read_float_wav(const std::string& path);
// Writes a 32-bit float WAV file. Throws std::runtime_error.
void write_float_wav(const std::string& path, const FloatWav& wav);

// The float sample of a 16-bit pattern sample v: (32 v + 7) / 2^20. Exact in
// float, below full scale (up to 0.99997), never zero, and 7 / 2^20 off the
// nearest 16-bit value, so that only a path that carries float end to end
// brings it back.
float pattern_float(int16_t v);
std::vector<float> to_pattern_floats(const std::vector<int16_t>& pattern);

// Back from float: the 16-bit sample whose pattern_float a captured sample
// is bit for bit, 0 for silence. A sample that is neither (changed on the
// way) counts in `inexact` and reads as silence, so the match sees a gap.
struct PatternSamples {
  std::vector<int16_t> samples;
  size_t inexact = 0;
};
PatternSamples from_pattern_floats(const std::vector<float>& captured);

// A float capture of to_pattern_floats(pattern) set against the pattern,
// channel by channel; `inexact` gets the samples that were not bit for bit.
CaptureMatch match_float_capture(const std::vector<int16_t>& pattern, const FloatWav& captured, size_t& inexact);

// pw-play plays to_pattern_floats(pattern) from a float WAV file in `dir`
// while the sink is recorded in float; its glitch figures (as
// reference_glitches, the dropped tail left out). Throws PwSessionError
// when the play was not heard.
GlitchFigures float_reference_glitches(PwSession& session, const std::vector<int16_t>& pattern, int rate,
                                       int channels, const std::string& dir, int latency_frames = 0);

}  // namespace zulo::test
