#include "capture_check.h"

#include <algorithm>
#include <unordered_map>

namespace e2e {
namespace {

// Up to four 16-bit samples of a frame, as one key.
uint64_t frame_key(const int16_t *frame, int channels)
{
    uint64_t key = 0;
    for (int c = 0; c < channels; c++)
        key = key << 16 | uint16_t(frame[c]);
    return key;
}

// How far a frame may lie from where the last exact match puts it: a busy
// graph's glitches move the links apart by several blocks.
constexpr size_t kLinkSkew = 16 * 64;

// Each channel silent or carrying a sample sent on it around sent frame
// `near`, and not all of them silent.
bool split_frame(const std::vector<int16_t> &sent, int channels, const int16_t *frame, size_t near)
{
    const size_t sent_frames = sent.size() / size_t(channels);
    const size_t from = near > kLinkSkew ? near - kLinkSkew : 0;
    const size_t to = std::min(sent_frames, near + kLinkSkew);
    int silent = 0;
    for (int c = 0; c < channels; c++) {
        if (frame[c] == 0) {
            silent++;
            continue;
        }
        bool found = false;
        for (size_t j = from; j < to && !found; j++)
            found = sent[j * size_t(channels) + size_t(c)] == frame[c];
        if (!found)
            return false;
    }
    return silent < channels;
}

} // namespace

CaptureCheck check_capture(const std::vector<int16_t> &sent, const std::vector<int16_t> &captured, int channels)
{
    CaptureCheck check{zulo::test::match_pattern(sent, captured, channels)};
    if (channels < 1 || channels > 4 || !check.match.unknown)
        return check;

    // Walks the capture, placing each frame that was never sent where the
    // last exact match puts it on the timeline, and asks whether it is the
    // audio sent there, split between the links.
    const size_t sent_frames = sent.size() / size_t(channels);
    std::unordered_map<uint64_t, size_t> position;
    for (size_t i = 0; i < sent_frames; i++)
        position.emplace(frame_key(&sent[i * channels], channels), i);
    bool anchored = false;
    size_t anchor_sent = 0, anchor_captured = 0;
    const size_t captured_frames = captured.size() / size_t(channels);
    for (size_t i = 0; i < captured_frames; i++) {
        const int16_t *frame = &captured[i * channels];
        const auto at = position.find(frame_key(frame, channels));
        if (at != position.end()) {
            anchored = true;
            anchor_sent = at->second;
            anchor_captured = i;
        } else if (anchored && split_frame(sent, channels, frame, anchor_sent + (i - anchor_captured))) {
            check.split_frames++;
        }
    }
    return check;
}

} // namespace e2e
