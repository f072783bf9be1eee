// SPDX-License-Identifier: MIT
#include "channel_match.h"

#include <algorithm>
#include <sstream>
#include <unordered_map>
#include <utility>

namespace zulo::test {
namespace {

// How far from where the channel's order puts it a heard sample is looked
// for: both ways from a point, this stays inside one repeat of a channel
// (make_pattern's first channel repeats every 65535 frames).
constexpr size_t kSearch = 32767;

// For each captured frame heard whole (every channel as sent together), the
// sent frame it is; npos for the others. Whole frames are unique, so they
// place a channel's samples in the right repeat of its own sequence, however
// far a glitch made it skip.
std::vector<size_t> whole_frames(const std::vector<int16_t>& sent, const std::vector<int16_t>& captured,
                                 size_t ch) {
  auto key = [&](const std::vector<int16_t>& v, size_t i) {  // the first four channels
    uint64_t k = 0;
    for (size_t c = 0; c < ch && c < 4; ++c) k = k << 16 | uint16_t(v[i * ch + c]);
    return k;
  };
  std::unordered_map<uint64_t, size_t> position;
  for (size_t i = sent.size() / ch; i-- > 0;) position[key(sent, i)] = i;
  std::vector<size_t> whole(captured.size() / ch, std::string::npos);
  for (size_t i = 0; i < whole.size(); ++i) {
    const auto at = position.find(key(captured, i));
    if (at != position.end() && std::equal(&captured[i * ch], &captured[i * ch] + ch, &sent[at->second * ch]))
      whole[i] = at->second;
  }
  return whole;
}

// Matches channel c; `faults` gets the capture frames of its repeated and
// altered samples.
ChannelMatch match_one(const std::vector<int16_t>& sent, const std::vector<int16_t>& captured, size_t ch,
                       size_t c, const std::vector<size_t>& whole, std::vector<std::pair<size_t, bool>>& faults) {
  ChannelMatch m;
  const size_t ns = sent.size() / ch, nc = captured.size() / ch;
  auto s = [&](size_t i) { return sent[i * ch + c]; };
  auto q = [&](size_t i) { return captured[i * ch + c]; };

  // The channel's sent samples by value, then position.
  std::vector<std::pair<int16_t, size_t>> index(ns);
  for (size_t i = 0; i < ns; ++i) index[i] = {s(i), i};
  std::sort(index.begin(), index.end());
  // The first position of v at or after `from` within `within`, or ns.
  auto ahead = [&](int16_t v, size_t from, size_t within) {
    auto it = std::lower_bound(index.begin(), index.end(), std::make_pair(v, from));
    return it != index.end() && it->first == v && it->second - from < within ? it->second : ns;
  };
  // The last position of v before `before` within kSearch, or ns.
  auto behind = [&](int16_t v, size_t before) {
    auto it = std::lower_bound(index.begin(), index.end(), std::make_pair(v, before));
    if (it == index.begin()) return ns;
    --it;
    return it->first == v && before - it->second < kSearch ? it->second : ns;
  };
  size_t first = 0, last = nc;
  while (first < nc && q(first) == 0) ++first;
  while (last > first && q(last - 1) == 0) --last;
  // Every value occurs somewhere in a full-range channel, so a sample placed
  // by its value alone counts only when the next one carries on from there
  // (or there is none, or silence follows): a changed sample does not.
  auto carries_on = [&](size_t i, size_t at) {
    return i + 1 >= last || q(i + 1) == 0 || (at + 1 < ns && q(i + 1) == s(at + 1));
  };
  // Where the sample of captured frame i was sent, looked for from `from`:
  // the frame's own place when it was heard whole, else the nearest place
  // ahead within kSearch that the next sample confirms; ns when neither.
  auto place = [&](size_t i, size_t from) {
    if (whole[i] != std::string::npos) return whole[i];
    const size_t at = ahead(q(i), from, kSearch);
    return at != ns && carries_on(i, at) ? at : ns;
  };

  size_t anchor = 0;  // the first frame heard whole, which places the channel's start
  for (size_t i = 0; i < nc && !anchor; ++i)
    if (whole[i] != std::string::npos) anchor = whole[i];

  size_t expected = 0;
  bool in_order = true;  // the last sample heard followed the sent order
  for (size_t i = first; i < last; ++i) {
    const int16_t v = q(i);
    if (!m.found) {
      const size_t from = anchor > kSearch ? anchor - kSearch : 0;
      const size_t at = whole[i] != std::string::npos ? whole[i] : ahead(v, from, anchor + kSearch - from);
      if (at == ns) {
        ++m.altered;
        faults.push_back({i, false});
        continue;
      }
      m.found = true;
      m.capture_offset = i;
      m.sent_offset = at;
      expected = at;
    }
    if (expected < ns && v == s(expected)) {
      ++m.matched;
      ++expected;
      in_order = true;
      continue;
    }
    if (v == 0) {
      ++m.silence;
      m.gaps += in_order;
      in_order = false;
      continue;
    }
    const size_t at = place(i, expected);
    if (at != ns && at >= expected) {
      m.lost += at - expected;
      m.gaps += in_order;
      expected = at + 1;
      ++m.matched;
      in_order = true;
    } else if (at != ns || (behind(v, expected) != ns && carries_on(i, behind(v, expected)))) {
      ++m.repeated;
      faults.push_back({i, true});
    } else {
      ++m.altered;
      faults.push_back({i, false});
    }
  }
  if (m.found) m.missing_tail = ns - expected;
  return m;
}

template <typename F> size_t most(const std::vector<ChannelMatch>& cs, F f) {
  size_t n = 0;
  for (const ChannelMatch& c : cs) n = std::max(n, f(c));
  return n;
}

template <typename F> size_t sum(const std::vector<ChannelMatch>& cs, F f) {
  size_t n = 0;
  for (const ChannelMatch& c : cs) n += f(c);
  return n;
}

}  // namespace

std::string GlitchFigures::text() const {
  std::ostringstream o;
  o << "lost " << lost << ", silence " << silence << ", gaps " << gaps;
  return o.str();
}

bool CaptureMatch::found() const {
  return !channels.empty() &&
         std::all_of(channels.begin(), channels.end(), [](const ChannelMatch& c) { return c.found; });
}

size_t CaptureMatch::repeated() const { return sum(channels, [](const ChannelMatch& c) { return c.repeated; }); }
size_t CaptureMatch::altered() const { return sum(channels, [](const ChannelMatch& c) { return c.altered; }); }
size_t CaptureMatch::sent_offset() const { return most(channels, [](const ChannelMatch& c) { return c.sent_offset; }); }
size_t CaptureMatch::missing_tail() const {
  return most(channels, [](const ChannelMatch& c) { return c.missing_tail; });
}

size_t CaptureMatch::matched() const {
  if (channels.empty()) return 0;
  size_t n = channels[0].matched;
  for (const ChannelMatch& c : channels) n = std::min(n, c.matched);
  return n;
}

GlitchFigures CaptureMatch::glitches(bool ignore_tail) const {
  GlitchFigures g;
  g.lost = most(channels, [&](const ChannelMatch& c) {
    return c.sent_offset + c.lost + (ignore_tail ? 0 : c.missing_tail);
  });
  g.silence = most(channels, [](const ChannelMatch& c) { return c.silence + c.stale; });
  g.gaps = most(channels, [](const ChannelMatch& c) { return c.gaps; });
  return g;
}

bool CaptureMatch::exact() const {
  const GlitchFigures g = glitches();
  return found() && repeated() == 0 && altered() == 0 && g.lost == 0 && g.silence == 0;
}

std::string CaptureMatch::summary() const {
  std::ostringstream s;
  for (size_t c = 0; c < channels.size(); ++c) {
    const ChannelMatch& m = channels[c];
    s << (c ? "; " : "") << "channel " << c << ": ";
    if (!m.found) {
      s << "never heard (" << m.altered << " unknown samples)";
      continue;
    }
    s << "from capture frame " << m.capture_offset << " (sent frame " << m.sent_offset << ") matched "
      << m.matched << ", silence " << m.silence << ", lost " << m.lost << " in " << m.gaps << " gaps, repeated "
      << m.repeated << ", altered " << m.altered << ", stale beside silence " << m.stale << ", missing tail "
      << m.missing_tail;
    if (m.first_fault != std::string::npos) s << ", first fault at capture frame " << m.first_fault;
  }
  return s.str();
}

CaptureMatch match_channels(const std::vector<int16_t>& sent, const std::vector<int16_t>& captured,
                            int channels) {
  CaptureMatch m;
  if (channels < 1) return m;
  const size_t ch = size_t(channels);
  const std::vector<size_t> whole = whole_frames(sent, captured, ch);
  // The library moves whole frames: audio it repeated or changed is so on
  // every channel at once. A fault on one channel alone, with the others in
  // order or silent there, is a port of the graph handing on a stale block
  // at an xrun (and the sample where that run begins or ends); it counts as
  // a glitch, `stale`.
  const size_t frames = captured.size() / ch;
  std::vector<std::vector<std::pair<size_t, bool>>> faults(ch);  // capture frame, repeated (else altered)
  std::vector<std::vector<char>> faulty(ch, std::vector<char>(frames, 0));
  for (size_t c = 0; c < ch; ++c) {
    m.channels.push_back(match_one(sent, captured, ch, c, whole, faults[c]));
    for (const auto& f : faults[c]) faulty[c][f.first] = 1;
  }
  for (size_t c = 0; c < ch; ++c) {
    ChannelMatch& one = m.channels[c];
    auto near_repeat = [&](size_t i) {
      for (size_t j = i > 0 ? i - 1 : 0; j <= i + 1 && j < frames; ++j)
        if (j != i && faulty[c][j]) return true;
      return false;
    };
    for (const auto& [frame, repeated] : faults[c]) {
      bool everywhere = true;
      for (size_t d = 0; d < ch; ++d) everywhere &= d == c || faulty[d][frame];
      if (everywhere || ch == 1) continue;
      // A changed sample stands alone unless it borders a run of stale ones.
      if (!repeated && !near_repeat(frame)) {
        bool other_silent = false;
        for (size_t d = 0; d < ch; ++d) other_silent |= d != c && captured[frame * ch + d] == 0;
        if (!other_silent) continue;
      }
      --(repeated ? one.repeated : one.altered);
      ++one.stale;
      faulty[c][frame] = 2;  // a glitch after all
    }
  }
  for (size_t c = 0; c < ch; ++c)
    for (const auto& f : faults[c])
      if (faulty[c][f.first] == 1) {
        m.channels[c].first_fault = f.first;
        break;
      }
  return m;
}

}  // namespace zulo::test
