// SPDX-License-Identifier: MIT
// The demo's music: a short tune over a bass line, made here rather than
// downloaded, so that the demo and the end-to-end tests need no sound files.
#pragma once

#include <cstdint>
#include <vector>

namespace zulo {

// Interleaved signed 16-bit frames of the tune: `seconds` long (the phrase
// repeats when longer than one), `channels` channels (1 mono; with 2 or more
// even channels lean left and odd ones right). Each note is a few harmonics
// under an attack and decay envelope; the mix peaks at -3 dBFS and is
// quantised with TPDF dither, so that next to no two frames are alike and
// none is all zeros (which lets a capture be matched against it frame by
// frame, and inserted silence told from the tune).
std::vector<int16_t> render_melody(int rate, int channels, double seconds);

} // namespace zulo
