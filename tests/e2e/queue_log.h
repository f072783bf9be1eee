// SPDX-License-Identifier: MIT
// What the client queued, to tell whose a repeat heard at the sink is. The
// end-to-end binaries define pw_stream_queue_buffer (queue_log.cpp), which
// notes, for the watched client's stream, each buffer's first frame and its
// frames, then hands the buffer to PipeWire's own. A block the sink heard
// twice that the client queued once was replayed by the graph; one that the
// client queued twice is ours.
#pragma once

#include <zuloton-pw/zuloton-pw.h>

#include <cstdint>
#include <string>
#include <vector>

namespace e2e {

// From now on the buffers of client's stream (followed across rebuilds) are
// noted, the earlier notes forgotten; null stops.
void watch_queue(const zulopw_client *client);

// The verdict for a play of pattern (interleaved, channels a frame): " (the
// client's queue was continuous: a repeat heard is the graph's)" or " (the client
// queued sent frames A..B twice, at its buffer N: ours)", for a failure
// message; empty when nothing of the pattern was queued.
std::string queue_verdict(const std::vector<int16_t> &pattern, int channels);

// For a host in a process of its own: it saves its notes at its end, the
// test gives the verdict from them.
bool save_queue(const char *path);
std::string queue_verdict_of(const std::string &path, const std::vector<int16_t> &pattern, int channels);

} // namespace e2e
