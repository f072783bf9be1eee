// SPDX-License-Identifier: MIT
// Ctrl-C and SIGTERM: playback stops at the next turn of its loop, and the
// client is stopped and destroyed as at the end of a file.
#pragma once

// Installs the handlers; call it on the main thread before any other thread exists.
void install_stop_handlers();

// True once SIGINT or SIGTERM arrived.
bool stop_requested();
