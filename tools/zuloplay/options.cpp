// SPDX-License-Identifier: MIT
#include "options.h"

#include "exit_status.h"

#include <zuloton-pw/zuloton-pw.h>

#include <getopt.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Goes to standard output for --help and to standard error after a usage error. It is printed as
// plain data, never as a format string, so a percent sign in it needs no escaping. The options and
// exit statuses are written out by hand here: a change to long_options, to the checks in
// parse_options or to ExitStatus has to be repeated in this text.
const char usage_text[] =
    "usage: zuloplay [--profile NAME] [--config FILE] [--name TITLE] [--role ROLE]\n"
    "                [--target SINK] [--volume GAIN] [--direct | --pull] [--realtime]\n"
    "                [--max-pending FRAMES] [--format s16|f32] [--quiet] FILE\n"
    "       zuloplay [--config FILE] [--quiet] --tone\n"
    "       zuloplay --list-sinks\n"
    "\n"
    "Plays a sound file (WAV, FLAC, Ogg, ... anything libsndfile reads) through\n"
    "zuloton-pw, with a client built for the file's rate and channel count.\n"
    "\n"
    "  --profile NAME  transfer profile: notif_spice (the default), signal_spice,\n"
    "                  notif_callback, twin_cursor or audio_format\n"
    "  --config FILE   load this JSON configuration first; --profile overrides its profile\n"
    "  --name TITLE    the stream's title in a mixer (media.name)\n"
    "  --role ROLE     its role (media.role): Music, Movie, Game, ...; a session\n"
    "                  manager keeps volume and output per role\n"
    "  --target SINK   play into this sink (target.object: a node.name or\n"
    "                  object.serial) instead of the default one\n"
    "                  These three override the configuration's \"stream\" object.\n"
    "  --volume GAIN   the stream's volume, 0 to 1 (linear), as a mixer shows it\n"
    "                  (zulopw_set_volume)\n"
    "  --list-sinks    list the server's sinks (id, node.name for --target, channels,\n"
    "                  rate, description; * the default) and exit\n"
    "  --direct        write straight into the stream's buffers (the direct path)\n"
    "  --pull          let the stream's realtime thread ask for each cycle's frames\n"
    "                  (the pull mode, zulopw_set_fill_callback); no audio thread of\n"
    "                  zuloplay's, so no --realtime or --max-pending with it\n"
    "  --realtime      run the audio thread at realtime priority, one step below the\n"
    "                  stream's own (zulopw_acquire_realtime); where the system refuses,\n"
    "                  zuloplay says so and plays at normal priority\n"
    "  --max-pending FRAMES\n"
    "                  keep at most this many frames pending; older ones are dropped\n"
    "                  (zulopw_set_max_pending; notif_callback, notif_spice,\n"
    "                  signal_spice and twin_cursor; not with --direct)\n"
    "  --format s16|f32\n"
    "                  the client's samples: s16 (the default) or f32, the file read\n"
    "                  as float, headroom above full scale kept (zulo_config_set_format)\n"
    "  --tone          play the library's 440 Hz self-test for ten seconds\n"
    "  --quiet         hide the library's own lines (it prints them on standard output);\n"
    "                  zuloplay's progress and summary go to standard error either way\n"
    "  --version       show the version of the headers zuloplay was built with and\n"
    "                  of the library it loaded\n"
    "  -h, --help      show this text\n"
    "\n"
    "While playing (not --direct), SIGUSR1 pauses and resumes (the pending audio\n"
    "is kept) and SIGUSR2 drops the pending audio (a flush): kill -USR1 <pid>.\n"
    "The progress line shows the delay until a frame written now is heard, and for a\n"
    "few seconds what happened to the stream (a move, a fall, its return). At the end\n"
    "zuloplay waits until the file's last frame was heard (zulopw_drain).\n"
    "\n"
    "Exit status: 0 played, 1 playback failed, 2 usage, 3 unusable sound file or\n"
    "configuration, 4 no client (no PipeWire server, or a configuration the library\n"
    "refuses), 130 interrupted.\n";

// "stable" is a known name, but no client is built under it.
bool playable(const char *name) { return name && strcmp(name, "stable") != 0; }

// Built from the library's own table, so the list in an error message follows the profiles that
// known_profile accepts.
std::string profile_names()
{
    std::string names;
    for (const char *name : zuloexp_profile_name)
        if (playable(name))
            names += std::string(names.empty() ? "" : ", ") + name;
    return names;
}

bool known_profile(const char *name)
{
    for (const char *known : zuloexp_profile_name)
        if (playable(known) && strcmp(known, name) == 0)
            return true;
    return false;
}

// Always returns false, so that parse_options can report an error, set the status and leave in a
// single return statement.
bool usage_error(int &status, const std::string &what)
{
    fprintf(stderr, "zuloplay: %s\n%s", what.c_str(), usage_text);
    status = exit_usage;
    return false;
}

} // namespace

// True means that the options are consistent and the run may go on; status is then left untouched.
// False means that the program should exit with status, which is also how --help and --version
// end, with exit_played. Single values are checked inside the loop, combinations only after it, so
// the order of options on the command line does not matter to those checks. The profile and the
// file are kept as pointers into argv, not as copies.
bool parse_options(int argc, char **argv, Options &out, int &status)
{
    enum {
        // Numbering starts at 1 and stays far below the printable characters, so no long option
        // can be mistaken for 'h', ':' or the '?' that getopt_long returns for an unknown option.
        opt_profile = 1,
        opt_config,
        opt_tone,
        opt_direct,
        opt_quiet,
        opt_realtime,
        opt_help,
        opt_version,
        opt_name,
        opt_role,
        opt_target,
        opt_max_pending,
        opt_pull,
        opt_format,
        opt_list_sinks,
        opt_volume
    };
    // With a null flag pointer, getopt_long returns the last member of the entry, which the switch
    // below tests. The all-zero entry ends the table and must stay last.
    static const option long_options[] = {
        {"profile", required_argument, nullptr, opt_profile}, {"config", required_argument, nullptr, opt_config},
        {"tone", no_argument, nullptr, opt_tone},             {"direct", no_argument, nullptr, opt_direct},
        {"quiet", no_argument, nullptr, opt_quiet},           {"realtime", no_argument, nullptr, opt_realtime},
        {"help", no_argument, nullptr, opt_help},             {"version", no_argument, nullptr, opt_version},
        {"name", required_argument, nullptr, opt_name},       {"role", required_argument, nullptr, opt_role},
        {"target", required_argument, nullptr, opt_target},   {"max-pending", required_argument, nullptr, opt_max_pending},
        {"pull", no_argument, nullptr, opt_pull},             {"format", required_argument, nullptr, opt_format},
        {"list-sinks", no_argument, nullptr, opt_list_sinks}, {"volume", required_argument, nullptr, opt_volume},
        {nullptr, 0, nullptr, 0}};
    opterr = 0;
    // The leading colon in ":h" makes a missing value come back as ':' instead of '?', which gives
    // it a message of its own. An option given twice keeps its last value.
    for (int c; (c = getopt_long(argc, argv, ":h", long_options, nullptr)) != -1;) {
        switch (c) {
        case opt_profile: out.profile = optarg; break;
        case opt_config: out.config = optarg; break;
        case opt_tone: out.tone = true; break;
        case opt_direct: out.direct = true; break;
        case opt_pull: out.pull = true; break;
        case opt_quiet: out.quiet = true; break;
        case opt_realtime: out.realtime = true; break;
        case opt_name: out.name = optarg; break;
        case opt_role: out.role = optarg; break;
        case opt_target: out.target = optarg; break;
        case opt_max_pending: {
            char *end = nullptr;
            const long frames = strtol(optarg, &end, 10);
            // No digits at all leave end at optarg, and trailing text such as the x in "12x"
            // leaves *end non-zero; both are refused. The range is checked while the number is
            // still a long, before the cast to int could cut it. A value of 0 passes here, and the
            // combination checks below treat it like an option not given.
            if (end == optarg || *end || frames < 0 || frames > INT32_MAX)
                return usage_error(status, std::string("--max-pending takes a count of frames, 0 or more, not '") +
                                               optarg + "'");
            out.max_pending = int(frames);
            break;
        }
        case opt_format:
            // The comparison is exact, so "S16" is refused.
            if (strcmp(optarg, "s16") != 0 && strcmp(optarg, "f32") != 0)
                return usage_error(status, std::string("--format takes s16 or f32, not '") + optarg + "'");
            out.format = optarg;
            break;
        case opt_list_sinks: out.list_sinks = true; break;
        case opt_volume: {
            char *end = nullptr;
            const float gain = strtof(optarg, &end);
            // The range test is written as a negation so that "nan", which strtof accepts, is
            // refused too: each comparison with it is false. With "gain < 0 || gain > 1" it would
            // pass.
            if (end == optarg || *end || !(gain >= 0.0f && gain <= 1.0f))
                return usage_error(status, std::string("--volume takes a gain from 0 to 1, not '") + optarg + "'");
            out.volume = gain;
            break;
        }
        case 'h':
        case opt_help:
            fputs(usage_text, stdout);
            status = exit_played;
            return false;
        case opt_version:
            printf("zuloplay: headers %s, library %s\n", ZULOTON_PW_VERSION, zulopw_get_library_version());
            status = exit_played;
            return false;
        // optind already stands past the option that lacks its value, so the entry before it is
        // that option's name.
        case ':': return usage_error(status, std::string(argv[optind - 1]) + " needs a value");
        default: return usage_error(status, std::string("unknown option ") + argv[optind - 1]);
        }
    }
    // Runs before the checks for each mode, so a bad name is refused even with --list-sinks.
    // known_profile rejects two cases, and playable picks the wording: "stable" gives "profile
    // 'stable' builds no client", while "foo" gives "unknown profile 'foo'".
    if (out.profile && !known_profile(out.profile))
        return usage_error(status, std::string(playable(out.profile) ? "unknown profile '" : "profile '") +
                                       out.profile + (playable(out.profile) ? "'" : "' builds no client") +
                                       " (playing profiles: " + profile_names() + ")");
    // getopt_long leaves optind at the first argument that is not an option, so what remains is
    // the count of files.
    const int files = argc - optind;
    // This mode returns before the file check, since it needs none. Other playing options, such as
    // --volume, are accepted here without complaint.
    if (out.list_sinks) {
        if (files > 0 || out.tone)
            return usage_error(status, "--list-sinks plays nothing: no file, no --tone");
        return true;
    }
    if (out.tone) {
        // Of the options, --config and --quiet remain allowed. Volume is compared with 0 instead
        // of being tested for truth, because a gain of 0 is a valid request and must be refused
        // here like any other.
        if (files > 0 || out.direct || out.pull || out.profile || out.realtime || out.name || out.role ||
            out.target || out.max_pending || out.format || out.volume >= 0)
            return usage_error(status, "--tone plays no file and takes no --profile, --direct, --pull, --realtime, "
                                       "--name, --role, --target, --volume, --max-pending or --format");
        return true;
    }
    if (out.pull && (out.direct || out.realtime || out.max_pending))
        return usage_error(status, "--pull takes no --direct, --realtime or --max-pending: the stream's own "
                                   "realtime thread asks for the audio, and none waits");
    if (out.direct && out.max_pending)
        return usage_error(status, "--direct keeps no pending audio to cap; no --max-pending with it");
    if (files != 1)
        return usage_error(status, files ? "one sound file at a time" : "no sound file given");
    // Reached only when a file is to be played; the list and tone modes have returned without
    // setting it.
    out.file = argv[optind];
    return true;
}
