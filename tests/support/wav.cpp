// SPDX-License-Identifier: MIT
#include "wav.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace zulo::test {
namespace {

// Reads and writes 16-bit PCM WAV files and checks, frame by frame, how a known signal came
// through a capture. make_pattern builds a signal whose frames can be told apart. match_pattern
// indexes the sent frames by hash, then walks the captured ones with the next expected sent
// position in hand and adds each frame to one of the counts in Match, which summary prints. The
// file functions report failure by throwing through bad, with the path in front.
uint32_t le32(const unsigned char* p) {
  // The top byte is widened before the shift, since 0x80 << 24 does not fit a signed int.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
}
uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }

void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += char((v >> (8 * i)) & 0xff);
}
void put16(std::string& s, uint16_t v) {
  s += char(v & 0xff);
  s += char(v >> 8);
}

[[noreturn]] void bad(const std::string& path, const std::string& why) {
  throw std::runtime_error(path + ": " + why);
}

// Maps 0..65534 onto every int16 value except 0.
int16_t nonzero(uint32_t v) {
  // 0 gives -32768 and 32767 gives -1; 32768 then skips zero and gives 1, up to 65534, which gives
  // 32767.
  v %= 65535;
  return int16_t(v < 32768 ? int32_t(v) - 32768 : int32_t(v) - 32767);
}

// Equal hashes do not prove equal frames, so locate compares the samples as well.
uint64_t frame_hash(const int16_t* f, int channels) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (int c = 0; c < channels; ++c) {
    h ^= uint16_t(f[c]);
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

Wav read_wav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) bad(path, "cannot open");
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  if (n < 12 || std::memcmp(b, "RIFF", 4) != 0 || std::memcmp(b + 8, "WAVE", 4) != 0)
    bad(path, "not a RIFF/WAVE file");

  Wav wav;
  bool have_fmt = false;
  size_t pos = 12;
  // A chunk needs its whole 8-byte header in the file; fewer trailing bytes end the walk. Chunks
  // with other ids are stepped over by their size.
  while (pos + 8 <= n) {
    const unsigned char* id = b + pos;
    size_t size = le32(b + pos + 4);
    const size_t body = pos + 8;
    if (std::memcmp(id, "fmt ", 4) == 0) {
      if (size < 16 || body + size > n) bad(path, "short fmt chunk");
      uint16_t tag = le16(b + body);
      if (tag == 0xfffe && size >= 26) tag = le16(b + body + 24);  // extensible: sub-format
      if (tag != 1) bad(path, "not PCM (format tag " + std::to_string(tag) + ")");
      wav.channels = le16(b + body + 2);
      wav.rate = int(le32(b + body + 4));
      if (le16(b + body + 14) != 16) bad(path, "not 16-bit");
      if (wav.channels < 1) bad(path, "no channels");
      have_fmt = true;
    } else if (std::memcmp(id, "data", 4) == 0) {
      if (!have_fmt) bad(path, "data before fmt");
      // A recorder that was killed leaves 0 or a placeholder here.
      if (size == 0 || body + size > n) size = n - body;
      const size_t frame_bytes = 2 * size_t(wav.channels);
      // A cut-off last frame is dropped: 10 bytes of stereo, at 4 bytes a frame, leave 8 bytes or
      // 4 samples.
      size -= size % frame_bytes;
      wav.samples.resize(size / 2);
      for (size_t i = 0; i < wav.samples.size(); ++i)
        wav.samples[i] = int16_t(le16(b + body + 2 * i));
      return wav;
    }
    pos = body + size + (size & 1);  // chunks are padded to even sizes
  }
  bad(path, have_fmt ? "no data chunk" : "no fmt chunk");
}

void write_wav(const std::string& path, const Wav& wav) {
  const uint32_t data = uint32_t(wav.samples.size() * 2);
  std::string h = "RIFF";
  // The RIFF size counts what follows its own field: 4 bytes of WAVE, 24 of fmt chunk and 8 of
  // data header make 36, plus the samples.
  put32(h, 36 + data);
  h += "WAVEfmt ";
  put32(h, 16);
  put16(h, 1);
  put16(h, uint16_t(wav.channels));
  put32(h, uint32_t(wav.rate));
  put32(h, uint32_t(wav.rate * wav.channels * 2));
  put16(h, uint16_t(wav.channels * 2));
  put16(h, 16);
  h += "data";
  put32(h, data);
  for (int16_t s : wav.samples) put16(h, uint16_t(s));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // A failed open leaves the stream in a failed state, so this one check covers opening as well as
  // writing.
  if (!out.write(h.data(), std::streamsize(h.size()))) bad(path, "cannot write");
}

std::vector<int16_t> make_pattern(size_t frames, int channels, uint32_t seed) {
  std::vector<int16_t> out;
  if (channels < 1) return out;
  out.reserve(frames * size_t(channels));
  for (size_t k = 0; k < frames; ++k) {
    // x walks all 65535 values of channel 0 in a scrambled order; y changes each time x
    // has come round, and (x, y) can be recovered from channels 0 and 1, so no two
    // frames are equal.
    const uint64_t i = k + seed;
    // With seed 0, frames 0 and 65535 both have x = 0, but y is 0 and then 1: channel 0 is -32768
    // in both, while channel 1 moves from -20423 to -20422.
    const uint32_t x = uint32_t(i % 65535), y = uint32_t(i / 65535);
    for (int c = 0; c < channels; ++c) {
      uint64_t v;
      // 7919 shares no factor with 65535, so different x give different values here.
      if (c == 0) v = uint64_t(x) * 7919;
      else if (c == 1) v = y + uint64_t(x) * 31337 + 12345;
      else v = i * uint64_t(2 * c + 1) + uint64_t(977 * c);
      out.push_back(nonzero(uint32_t(v % 65535)));
    }
  }
  return out;
}

Match match_pattern(const std::vector<int16_t>& sent, const std::vector<int16_t>& captured,
                    int channels) {
  Match m;
  if (channels < 1) return m;
  const size_t ch = size_t(channels);
  const size_t ns = sent.size() / ch, nc = captured.size() / ch;
  auto sframe = [&](size_t i) { return sent.data() + i * ch; };
  auto cframe = [&](size_t i) { return captured.data() + i * ch; };
  auto same = [&](const int16_t* a, const int16_t* b) {
    return std::equal(a, a + channels, b);
  };
  auto silent = [&](const int16_t* f) {
    return std::all_of(f, f + channels, [](int16_t s) { return s == 0; });
  };

  // Sent frames sorted by hash, to look up where a captured frame came from.
  std::vector<std::pair<uint64_t, size_t>> index(ns);
  for (size_t i = 0; i < ns; ++i) index[i] = {frame_hash(sframe(i), channels), i};
  std::sort(index.begin(), index.end());
  // Returns the sent position of captured frame f, preferring the first one at or after
  // `expected` when the stream has repeats; ns when f was never sent.
  auto locate = [&](const int16_t* f, size_t expected) {
    const uint64_t h = frame_hash(f, channels);
    auto it = std::lower_bound(index.begin(), index.end(), std::make_pair(h, size_t(0)));
    // Positions ascend among equal hashes, so the first hit at or after expected is the nearest.
    // Without one, this ends as the last earlier position, or stays ns for no hit.
    size_t before = ns;
    for (; it != index.end() && it->first == h; ++it) {
      if (!same(sframe(it->second), f)) continue;
      if (it->second >= expected) return it->second;
      before = it->second;
    }
    return before;
  };

  size_t first = 0, last = nc;
  while (first < nc && silent(cframe(first))) ++first;
  while (last > first && silent(cframe(last - 1))) --last;
  size_t expected = 0;
  for (size_t i = first; i < last; ++i) {
    const int16_t* f = cframe(i);
    if (!m.found) {
      if (silent(f)) continue;
      const size_t at = locate(f, 0);
      if (at == ns) {  // not ours: keep looking for the start
        ++m.unknown;
        continue;
      }
      m.found = true;
      m.capture_offset = i;
      m.sent_offset = at;
      expected = at;
    }
    bool deviation = true;
    // The expected frame is tried before silence, so an all-zero frame that was really sent counts
    // as matched.
    if (expected < ns && same(f, sframe(expected))) {
      ++m.matched;
      ++expected;
      deviation = false;
    } else if (silent(f)) {
      ++m.silence;
    } else {
      const size_t at = locate(f, expected);
      if (at == ns) {
        // expected stays put, so one altered frame usually shows twice: if sent frame 4 arrives
        // changed, it is unknown here, and frame 5 then adds 1 to lost.
        ++m.unknown;
      } else if (at > expected) {
        // With expected at 100 and sent frame 103 arriving, 3 frames are lost, 103 counts as
        // matched, and the run goes on at 104.
        m.lost += at - expected;
        expected = at + 1;
        ++m.matched;
      } else {
        ++m.repeated;
      }
    }
    if (deviation && m.first_mismatch < 0) m.first_mismatch = long(i);
  }
  if (m.found) {
    m.missing_tail = ns - expected;
    // Starting late is a deviation too, so the first captured frame of the run is reported when no
    // other mismatch was seen.
    if (m.sent_offset > 0 && m.first_mismatch < 0) m.first_mismatch = long(m.capture_offset);
  }
  return m;
}

std::string Match::summary() const {
  std::ostringstream s;
  if (!found) {
    s << "sent audio not found in the capture (" << unknown << " unknown frames)";
    return s.str();
  }
  s << "starts at capture frame " << capture_offset << " (sent frame " << sent_offset
    << "); matched " << matched << ", silence " << silence << ", lost " << lost
    << ", repeated " << repeated << ", unknown " << unknown << ", missing tail "
    << missing_tail << ", first mismatch " << first_mismatch;
  return s.str();
}

}  // namespace zulo::test
