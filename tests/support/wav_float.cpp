// SPDX-License-Identifier: MIT
#include "wav_float.h"

#include "glitch_budget.h"

#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace zulo::test {

FloatWav read_float_wav(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) throw std::runtime_error(path + ": " + sf_strerror(nullptr));
  FloatWav wav{info.samplerate, info.channels, {}};
  wav.samples.resize(size_t(info.frames) * size_t(info.channels));
  const sf_count_t got = sf_readf_float(f, wav.samples.data(), info.frames);
  sf_close(f);
  wav.samples.resize(size_t(got) * size_t(info.channels));
  return wav;
}

void write_float_wav(const std::string& path, const FloatWav& wav) {
  SF_INFO info{};
  info.samplerate = wav.rate;
  info.channels = wav.channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) throw std::runtime_error(path + ": " + sf_strerror(nullptr));
  const sf_count_t frames = sf_count_t(wav.samples.size() / size_t(wav.channels));
  const bool whole = sf_writef_float(f, wav.samples.data(), frames) == frames;
  sf_close(f);
  if (!whole) throw std::runtime_error(path + ": short write");
}

float pattern_float(int16_t v) { return float(int32_t(v) * 32 + 7) / float(1 << 20); }

std::vector<float> to_pattern_floats(const std::vector<int16_t>& pattern) {
  std::vector<float> out(pattern.size());
  for (size_t i = 0; i < pattern.size(); ++i) out[i] = pattern_float(pattern[i]);
  return out;
}

PatternSamples from_pattern_floats(const std::vector<float>& captured) {
  PatternSamples p;
  p.samples.resize(captured.size());
  for (size_t i = 0; i < captured.size(); ++i) {
    const float x = captured[i];
    if (x == 0.0f) continue;
    const double scaled = double(x) * double(1 << 20) - 7;  // exact for every pattern sample
    const double v = scaled / 32;
    if (v == std::floor(v) && v >= -32768 && v <= 32767 && pattern_float(int16_t(v)) == x)
      p.samples[i] = int16_t(v);
    else
      ++p.inexact;
  }
  return p;
}

CaptureMatch match_float_capture(const std::vector<int16_t>& pattern, const FloatWav& captured, size_t& inexact) {
  const PatternSamples back = from_pattern_floats(captured.samples);
  inexact = back.inexact;
  return match_channels(pattern, back.samples, captured.channels);
}

GlitchFigures float_reference_glitches(PwSession& session, const std::vector<int16_t>& pattern, int rate,
                                       int channels, const std::string& dir, int latency_frames) {
  const std::string file = dir + "/float-reference.wav", capture = dir + "/float-reference-capture.wav";
  write_float_wav(file, FloatWav{rate, channels, to_pattern_floats(pattern)});
  record_pw_play(session, file, capture, latency_frames, rate, "f32");
  size_t inexact = 0;
  const CaptureMatch m = match_float_capture(pattern, read_float_wav(capture), inexact);
  std::remove(file.c_str());
  std::remove(capture.c_str());
  if (!m.found()) throw PwSessionError("the float reference play was not heard: " + m.summary());
  if (inexact) printf("[reference] pw-play's float capture: %zu samples changed\n", inexact);
  return m.glitches(/*ignore_tail=*/true);
}

}  // namespace zulo::test
