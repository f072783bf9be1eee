// SPDX-License-Identifier: MIT
// Pause and flush while playing: SIGUSR1 pauses or resumes (zulopw_pause,
// which keeps the pending audio), SIGUSR2 drops the pending audio
// (zulopw_flush), as a seek would. The drivers apply them at each turn of
// their loop; the summary counts the frames flushed.
#pragma once

#include <zuloton-pw/zuloton-pw.h>

#include <cstdint>

// Installs the handlers; call it on the main thread before any other thread exists.
void install_control_handlers();

namespace play {

// Applies the requests that came in since the last turn. True while the
// client is paused: the driver then writes nothing and looks again later
// (this call sleeps a little first).
bool hold_while_paused(zulopw_client *client);
bool paused();
// Frames that the flushes dropped so far.
uint64_t flushed_frames();

} // namespace play
