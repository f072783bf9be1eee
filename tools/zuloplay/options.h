// SPDX-License-Identifier: MIT
// zuloplay's command line.
#pragma once

struct Options {
    const char *file = nullptr;    // the sound file, unless --tone
    const char *profile = nullptr; // a name from the library's profile table
    const char *config = nullptr;  // JSON configuration file
    const char *name = nullptr;    // the stream's media.name
    const char *role = nullptr;    // its media.role
    const char *target = nullptr;  // its target.object: the sink to play into
    bool tone = false;             // the library's 440 Hz self-test instead of a file
    bool direct = false;           // write straight into the stream's buffers
    bool pull = false;             // the stream's realtime thread asks for the frames (the pull mode)
    bool quiet = false;            // hide the library's own lines (standard output)
    bool realtime = false;         // the audio thread asks for realtime priority
    int max_pending = 0;           // frames: zulopw_set_max_pending (0: no cap)
    const char *format = nullptr;  // "s16" or "f32": zulo_config_set_format (null: the configuration's)
    bool list_sinks = false;       // list the server's sinks and exit
    float volume = -1;             // zulopw_set_volume, 0..1 (below 0: the stream's own)
};

// Parses the command line. False when zuloplay should exit at once with
// `status`: after --help (0), or after a usage error, which it has printed.
bool parse_options(int argc, char **argv, Options &out, int &status);
