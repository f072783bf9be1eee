// SPDX-License-Identifier: MIT
// 16-bit PCM WAV files and sample-exact comparison of sent and captured audio.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zulo::test {

struct Wav {
  int rate = 0;
  int channels = 0;
  std::vector<int16_t> samples;  // interleaved
  size_t frames() const { return channels > 0 ? samples.size() / size_t(channels) : 0; }
};

// Reads a 16-bit PCM WAV file (plain PCM or WAVE_FORMAT_EXTENSIBLE, any extra chunks).
// A data chunk whose size was never finalised is read up to the end of the file.
// Throws std::runtime_error naming the problem.
Wav read_wav(const std::string& path);

// Writes a plain 44-byte-header 16-bit PCM WAV file. Throws std::runtime_error.
void write_wav(const std::string& path, const Wav& wav);

// A test signal whose frames are all different (for up to 65535^2 frames with two or
// more channels, 65535 frames for mono) and contain no zero sample, so each captured
// frame tells exactly which sent frame it is and silence cannot be mistaken for audio.
// It spans the full int16 range, so any gain or conversion error shows.
std::vector<int16_t> make_pattern(size_t frames, int channels, uint32_t seed = 0);

// How the sent stream shows up in a capture. Frame counts throughout.
struct Match {
  bool found = false;        // some sent frame appears in the capture
  size_t capture_offset = 0; // capture frame where the sent audio starts (start-up offset)
  size_t sent_offset = 0;    // first sent frame seen there; the ones before it were lost
  size_t matched = 0;        // frames that arrived in order
  size_t silence = 0;        // all-zero frames inserted inside the run
  size_t lost = 0;           // sent frames skipped inside the run (gaps)
  size_t repeated = 0;       // frames that came again or out of order
  size_t unknown = 0;        // nonzero frames that were never sent (altered samples)
  size_t missing_tail = 0;   // sent frames after the last one captured
  long first_mismatch = -1;  // capture frame of the first deviation inside the run, or -1

  // Everything arrived once, in order, with no gap or insertion.
  bool exact() const {
    return found && sent_offset == 0 && silence == 0 && lost == 0 && repeated == 0 &&
           unknown == 0 && missing_tail == 0;
  }
  std::string summary() const;
};

// Finds `sent` in `captured` (both interleaved with `channels` channels). The run
// spans from the first to the last nonzero captured frame; zeros outside it are the
// start-up offset and the tail, not insertions.
Match match_pattern(const std::vector<int16_t>& sent, const std::vector<int16_t>& captured,
                    int channels);

}  // namespace zulo::test
