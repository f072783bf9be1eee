// SPDX-License-Identifier: MIT
// One driver per kind of host side. Each takes a created client, starts
// it, feeds it the file as its profile asks, and returns when the file has
// played, a stop was requested or the stream cannot go on.
#pragma once

#include "driver_common.h"

// notif_spice and signal_spice: one block per cycle, in lock-step.
Outcome drive_lockstep(Playback &p);
// notif_callback: a few periods kept pending, on the host's own clock.
Outcome drive_paced(Playback &p);
// twin_cursor: a steady lead over the realtime side's read cursor.
Outcome drive_twin_cursor(Playback &p);
// audio_format: the loop filled before the start and refilled behind the reader.
Outcome drive_audio_format(Playback &p);
// The direct path: the host fills the stream's own buffers.
Outcome drive_direct(Playback &p);
// The pull mode: the stream's realtime thread asks for each cycle's frames.
Outcome drive_pull(Playback &p);
