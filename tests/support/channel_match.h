// SPDX-License-Identifier: MIT
// What reached the sink set against what was sent, one channel at a time.
//
// The graph keeps one link per channel, and at an xrun one link may deliver
// a block a cycle later than the others (for any client). Comparing whole
// frames would count such a skew as altered audio; each channel's own
// sequence shows it for what it is: a gap in one channel, the samples still
// unchanged and in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zulo::test {

// Frame counts of one channel. The run spans from its first to its last
// nonzero captured sample; zeros outside it are the start-up and the tail.
struct ChannelMatch {
  bool found = false;       // some sent sample of this channel was heard
  size_t capture_offset = 0;// capture frame where the run starts
  size_t sent_offset = 0;   // sent frame heard first; the ones before it were lost
  size_t matched = 0;       // samples heard in order
  size_t silence = 0;       // zero samples inside the run
  size_t lost = 0;          // sent samples skipped inside the run
  size_t gaps = 0;          // places where the run left the sent order (silence or a skip)
  size_t repeated = 0;      // samples heard again or out of order
  size_t altered = 0;       // nonzero samples never sent near there
  // Samples repeated or out of place on this channel alone (the others in
  // order or silent there): at an xrun one channel's port may hand on a
  // stale block. The library moves whole frames and cannot do that to one
  // channel, so these count as a glitch (with the silence), not as a fault.
  size_t stale = 0;
  size_t missing_tail = 0;  // sent samples after the last one heard
  // Capture frame of the first sample counted repeated or altered (where a
  // fault begins, to set against the graph's switches); npos when none.
  size_t first_fault = std::string::npos;
};

// The glitch figures of a play: what an xrun of the graph costs any client.
struct GlitchFigures {
  size_t lost = 0;    // frames never heard (start, inside, tail)
  size_t silence = 0; // frames of silence inserted inside the run
  size_t gaps = 0;    // discontinuities
  std::string text() const;
};

struct CaptureMatch {
  std::vector<ChannelMatch> channels;

  bool found() const;         // every channel was heard
  size_t repeated() const;    // over all channels: a correctness fault
  size_t altered() const;     // over all channels: a correctness fault
  size_t matched() const;     // the fewest of any channel
  size_t sent_offset() const; // the most of any channel
  size_t missing_tail() const;// the most of any channel
  // The worst channel's figures; `ignore_tail` leaves out the tail (a
  // player that drops a file's last partial quantum).
  GlitchFigures glitches(bool ignore_tail = false) const;
  // Exactly what was sent, once, in order, on every channel.
  bool exact() const;
  std::string summary() const;
};

// sent and captured are interleaved with `channels` channels. Works for any
// signal whose samples repeat within a channel no closer than 32768 frames,
// such as make_pattern's, and which has no zero sample.
CaptureMatch match_channels(const std::vector<int16_t>& sent, const std::vector<int16_t>& captured,
                            int channels);

}  // namespace zulo::test
