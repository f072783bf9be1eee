// SPDX-License-Identifier: MIT
// Glitch figures bounded against a reference client in the same session.
//
// A real graph drops and delays cycles for every client, by amounts that
// vary tenfold from one minute to the next on a busy machine: no fixed bound
// on lost frames or inserted silence is both safe and strict. So a test
// measures pw-play playing the same pattern through the same graph just
// before its own play (and, where it needs it, just after), and its client
// may do no worse than kMultiple times that plus a few blocks of the graph
// (kSlackBlocks, at least kSlackFrames) and a few more gaps (kSlackGaps). Correctness (samples unchanged,
// in order, none repeated) is checked apart from this and never retried.
#pragma once

#include "channel_match.h"
#include "pw_session.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zulo::test {

struct GlitchBudget {
  static constexpr size_t kMultiple = 3;
  static constexpr size_t kSlackBlocks = 4;
  static constexpr size_t kSlackFrames = 512;
  static constexpr size_t kSlackGaps = 8;
  GlitchFigures reference;
  size_t block = 64; // the graph's quantum, in frames

  GlitchFigures limit() const;
  bool allows(const GlitchFigures& client) const;
};

// pw-play plays the WAV file `file` into the session's sink, asking for
// `latency_frames` a cycle, while the sink is recorded into `capture` (at
// `capture_rate`, in `capture_format` as capture_start takes it); the
// recording stops whatever pw-play did. Throws PwSessionError when pw-play
// cannot run.
void record_pw_play(PwSession& session, const std::string& file, const std::string& capture, int latency_frames,
                    int capture_rate = PwSession::kRate, const std::string& capture_format = "s16");

// pw-play plays `pattern` (interleaved, `channels`, at `rate`) from a WAV
// file in `dir` into the session's sink while the sink is recorded, asking
// for `latency_frames` a cycle (0: pw-play's own choice); its glitch figures
// (the tail it drops, a file's last partial quantum, left out). Throws
// PwSessionError when pw-play cannot run.
GlitchFigures reference_glitches(PwSession& session, const std::vector<int16_t>& pattern, int rate, int channels,
                                 const std::string& dir, int latency_frames = 0);

// Runs a play whose glitch figures a budget bounds. Each attempt measures the
// reference first, then calls `attempt`, which plays, checks correctness with
// gtest's EXPECT/ASSERT and returns the client's figures (nullopt when it
// could not measure them). A play over the bound of the reference before it
// is set against the worse of that one and a second reference right after. A glitch figure over the budget tries again, at
// most `retries` more times, every attempt printed; a correctness failure
// (the test has a failure after an attempt) ends it at once. The last
// attempt over budget fails the test.
//
// `reuse_key` names what the reference depends on (the graph, the pattern's
// length) for a table of plays that share it: the first attempt then takes
// the figures last measured under the same key, if within
// kReferenceReuseSeconds, as its reference before, instead of playing
// pw-play again. The reference after an over-bound play and every retry's
// are measured afresh, so a graph that got worse since still counts.
constexpr double kReferenceReuseSeconds = 30;
void within_reference(const std::string& what, size_t block, const std::function<GlitchFigures()>& reference,
                      const std::function<std::optional<GlitchFigures>()>& attempt, int retries = 2,
                      const std::string& reuse_key = {});

}  // namespace zulo::test
