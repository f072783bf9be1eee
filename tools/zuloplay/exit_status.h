// SPDX-License-Identifier: MIT
// zuloplay's exit statuses, one per kind of outcome (see --help).
#pragma once

enum ExitStatus {
    exit_played = 0,       // played to the end
    exit_failed = 1,       // playback started but could not go on
    exit_usage = 2,        // bad command line
    exit_bad_input = 3,    // the sound file or the configuration file cannot be used
    exit_no_client = 4,    // the library built no client: no PipeWire, or a configuration it refuses
    exit_interrupted = 130 // SIGINT or SIGTERM
};
