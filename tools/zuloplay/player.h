// SPDX-License-Identifier: MIT
// The two things zuloplay does: play a file, or run the library's tone.
#pragma once

#include "options.h"

// Both return zuloplay's exit status (exit_status.h).
int play_file(const Options &o);
int play_tone(const Options &o);
