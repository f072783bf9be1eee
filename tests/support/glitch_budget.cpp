// SPDX-License-Identifier: MIT
#include "glitch_budget.h"

#include "wav.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

namespace zulo::test {

GlitchFigures GlitchBudget::limit() const {
  const size_t slack = std::max(kSlackBlocks * block, kSlackFrames);
  return {kMultiple * reference.lost + slack, kMultiple * reference.silence + slack,
          kMultiple * reference.gaps + kSlackGaps};
}

bool GlitchBudget::allows(const GlitchFigures& client) const {
  const GlitchFigures most = limit();
  return client.lost <= most.lost && client.silence <= most.silence && client.gaps <= most.gaps;
}

void record_pw_play(PwSession& session, const std::string& file, const std::string& capture, int latency_frames,
                    int capture_rate, const std::string& capture_format) {
  session.capture_start(capture, capture_rate, PwSession::kSinkName, capture_format);
  try {
    session.play(file, latency_frames);
  } catch (...) {
    session.capture_stop();
    throw;
  }
  session.capture_stop();
}

GlitchFigures reference_glitches(PwSession& session, const std::vector<int16_t>& pattern, int rate, int channels,
                                 const std::string& dir, int latency_frames) {
  const std::string file = dir + "/reference.wav", capture = dir + "/reference-capture.wav";
  write_wav(file, Wav{rate, channels, pattern});
  record_pw_play(session, file, capture, latency_frames);
  const Wav heard = read_wav(capture);
  std::remove(file.c_str());
  std::remove(capture.c_str());
  const CaptureMatch m = match_channels(pattern, heard.samples, heard.channels);
  if (!m.found()) throw PwSessionError("the reference play was not heard: " + m.summary());
  // What would fail the library's own play: on record, so that a fault of
  // the graph shows against pw-play in the same run.
  if (m.repeated() || m.altered()) printf("[reference] pw-play's own capture: %s\n", m.summary().c_str());
  return m.glitches(/*ignore_tail=*/true);
}

#ifndef ZULO_SANITIZED_BUILD
namespace {

// The last reference measured under each reuse key, and when.
struct Measured {
  GlitchFigures figures;
  std::chrono::steady_clock::time_point at;
};
std::map<std::string, Measured>& measured_references() {
  static std::map<std::string, Measured> by_key;
  return by_key;
}

// The reference before a play: the one last measured under `key` while it
// is fresh enough and `reuse` allows it, else a new play of pw-play;
// `reused` (may be null) tells which.
GlitchFigures reference_before(const std::string& key, bool reuse, const std::function<GlitchFigures()>& reference,
                               bool* reused) {
  const auto now = std::chrono::steady_clock::now();
  if (reused) *reused = false;
  if (!key.empty() && reuse) {
    auto it = measured_references().find(key);
    if (it != measured_references().end() &&
        std::chrono::duration<double>(now - it->second.at).count() <= kReferenceReuseSeconds) {
      if (reused) *reused = true;
      return it->second.figures;
    }
  }
  const GlitchFigures fresh = reference();
  if (!key.empty()) measured_references()[key] = Measured{fresh, std::chrono::steady_clock::now()};
  return fresh;
}

}  // namespace
#endif

void within_reference(const std::string& what, size_t block, const std::function<GlitchFigures()>& reference,
                      const std::function<std::optional<GlitchFigures>()>& attempt, int retries,
                      const std::string& reuse_key) {
#ifdef ZULO_SANITIZED_BUILD
  // The library runs several times slower here and its realtime thread
  // misses cycles that pw-play does not: the figures are a measure, not a
  // bound, and no reference is played.
  (void)block, (void)reference, (void)retries, (void)reuse_key;
  if (const std::optional<GlitchFigures> client = attempt())
    printf("[glitches] %s: client %s (sanitized build: reported only)\n", what.c_str(), client->text().c_str());
#else
  auto most = [](const GlitchFigures& a, const GlitchFigures& b) {
    return GlitchFigures{std::max(a.lost, b.lost), std::max(a.silence, b.silence), std::max(a.gaps, b.gaps)};
  };
  for (int round = 0; round <= retries; ++round) {
    GlitchBudget budget;
    budget.block = block;
    std::optional<GlitchFigures> client;
    bool reused = false;
    try {
      budget.reference = reference_before(reuse_key, round == 0, reference, &reused);
      client = attempt();
      if (testing::Test::HasFailure() || !client) return;  // a correctness failure never retries
      // Over the bound of the play before: the graph may have got worse
      // meanwhile, so a second reference right after counts too.
      if (!budget.allows(*client)) {
        const GlitchFigures after = reference_before(reuse_key, false, reference, nullptr);
        printf("[glitches] %s, attempt %d: pw-play before %s%s, after %s\n", what.c_str(), round + 1,
               budget.reference.text().c_str(), reused ? " (reused)" : "", after.text().c_str());
        budget.reference = most(budget.reference, after);
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << what << ": the reference play failed: " << e.what();
      return;
    }
    const bool ok = budget.allows(*client);
    printf("[glitches] %s, attempt %d: client %s; pw-play %s%s; bound %s: %s\n", what.c_str(), round + 1,
           client->text().c_str(), budget.reference.text().c_str(), reused ? " (reused)" : "",
           budget.limit().text().c_str(), ok ? "within" : "over");
    fflush(stdout);
    if (ok) return;
    if (round == retries)
      ADD_FAILURE() << what << ": glitch figures over the reference's bound in " << retries + 1
                    << " attempts; last: client " << client->text() << ", bound " << budget.limit().text();
  }
#endif
}

}  // namespace zulo::test
