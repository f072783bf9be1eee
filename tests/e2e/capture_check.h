// What reached the sink, set against the pattern that was sent.
#pragma once

#include "wav.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace e2e {

struct CaptureCheck {
    zulo::test::Match match;
    // Frames whose channels come from different sent frames close by, or are
    // partly silent: the graph keeps one link per channel, and an xrun can
    // cost one link a block while another delivers it (the links then run a
    // block or more apart for a while). Counted among the lost frames too
    // (the frames after them are a gap).
    size_t split_frames = 0;

    // Frames whose samples were changed: neither sent nor explained above.
    size_t altered() const { return match.unknown - split_frames; }
    // Sent frames that never arrived: before the run, inside it, after it.
    size_t lost() const { return match.sent_offset + match.lost + match.missing_tail; }
};

CaptureCheck check_capture(const std::vector<int16_t> &sent, const std::vector<int16_t> &captured, int channels);

} // namespace e2e
