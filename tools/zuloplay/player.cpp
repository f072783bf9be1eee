// SPDX-License-Identifier: MIT
// Builds the client the way a host does (configuration, then the file's
// rate and channel count, then creation), hands it to the driver of its
// profile, and stops and destroys it whatever happened.
#include "player.h"

#include "drivers.h"
#include "event_news.h"
#include "exit_status.h"
#include "library_output.h"
#include "stop_signal.h"
#include "user_controls.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Hands the status back after printing, so a caller can end with "return fail(...)". Only the
// first line of a message gets the "zuloplay: " prefix; a message with more lines must carry its
// own.
int fail(int status, const std::string &why)
{
    fprintf(stderr, "zuloplay: %s\n", why.c_str());
    return status;
}

// Why the library could not load the configuration file at path.
std::string config_problem(const char *path)
{
    // Works by elimination after parse_json has already failed: each test rules out one cause, and
    // the JSON syntax is blamed only when the path exists, is a regular file and is readable. stat
    // follows symbolic links, so a link to a directory is reported as a directory.
    struct stat st;
    if (stat(path, &st) != 0)
        return strerror(errno);
    if (S_ISDIR(st.st_mode))
        return "it is a directory";
    if (!S_ISREG(st.st_mode))
        return "it is not a regular file";
    if (access(path, R_OK) != 0)
        return strerror(errno);
    return "it is not strict JSON";
}

// Defaults, the configuration file if one was given, then --profile. Empty
// string, or why the configuration file cannot be used.
std::string configure(const Options &o)
{
    zulo_config_init(nullptr);
    if (o.config && !parse_json(o.config))
        return std::string("cannot load the configuration '") + o.config + "': " + config_problem(o.config);
    if (o.profile)
        *zulo_config->profile = zuloexp_profile_by_name(o.profile);
    if (o.format)
        zulo_config_set_format(o.format); // a name the options took

    const std::pair<const char *, const char *> stream_options[] = {
        {"media.name", o.name}, {"media.role", o.role}, {"target.object", o.target}};
    for (const auto &[key, value] : stream_options) {
        LibraryLines lines;
        const bool refused = value && zulo_config_set_stream_property(key, value) != 0;
        const std::string said = lines.end();
        if (refused)
            return std::string("cannot set ") + key + ": " + last_line(said);
    }
    return {};
}

using Driver = Outcome (*)(Playback &);

// The host side for the client's profile; null for a profile without one.
Driver driver_for(uint32_t profile, bool direct, bool pull)
{
    if (pull)
        return drive_pull;
    if (direct)
        return drive_direct;
    const char *name = zuloexp_name_by_profile(profile);
    if (strcmp(name, "notif_spice") == 0 || strcmp(name, "signal_spice") == 0)
        return drive_lockstep;
    if (strcmp(name, "notif_callback") == 0)
        return drive_paced;
    if (strcmp(name, "twin_cursor") == 0)
        return drive_twin_cursor;
    if (strcmp(name, "audio_format") == 0)
        return drive_audio_format;
    return nullptr;
}

// This thread, which drives the audio, at realtime priority; where the
// system refuses, the library's reason and playback at normal priority.
bool acquire_realtime(zulopw_client *client)
{
    LibraryLines lines;
    const int priority = zulopw_acquire_realtime(client);
    const std::string said = lines.end();
    // Only a positive result counts as success; play_file keeps the returned answer to know
    // whether there is a priority to drop after the drive.
    if (priority > 0)
        fprintf(stderr, "zuloplay: the audio thread runs at realtime priority %d\n", priority);
    else
        fprintf(stderr, "zuloplay: no realtime priority (%s); playing at normal priority\n", last_line(said).c_str());
    return priority > 0;
}

std::string file_name(const char *path)
{
    // "music/a.wav" gives "a.wav"; a path without a slash is returned whole.
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

} // namespace

int play_file(const Options &o)
{
    if (std::string err = configure(o); !err.empty())
        return fail(exit_bad_input, err);
    // A float client (--format or the configuration's) plays the file read as float.
    const auto sample =
        zulopw_get_format(nullptr) == ZULOPW_SAMPLE_F32LE ? zulo::SampleFormat::f32 : zulo::SampleFormat::s16;
    zulo::SoundStream sound; // decoded as it plays
    if (std::string err = sound.open(o.file, sample); !err.empty())
        return fail(exit_bad_input, err);
    if (sound.channels > int(SPA_AUDIO_MAX_CHANNELS))
        return fail(exit_bad_input, "unsupported format: '" + std::string(o.file) + "' has " +
                                        std::to_string(sound.channels) + " channels, zuloton-pw plays 1 to " +
                                        std::to_string(SPA_AUDIO_MAX_CHANNELS));
    if (sound.frames() == 0)
        return fail(exit_bad_input, "'" + std::string(o.file) + "' holds no audio");
    // The client is built for the file; the configuration has no key for the rate.
    zulo_config->rate = sound.rate;
    zulo_config->channels = sound.channels;

    LibraryLines lines;
    zulopw_client *client = zulopw_create("zuloplay", nullptr, nullptr);
    const std::string said = lines.end();
    if (!client) {
        std::string why = "no client: " + last_line(said);
        if (said.find("cannot connect to the PipeWire server") != std::string::npos)
            why += "\nzuloplay: start a PipeWire session, or play in a private headless one from the source tree: "
                   "scripts/pw-session.sh run /tmp/zulo-pw -- zuloplay FILE";
        return fail(exit_no_client, why);
    }

    const uint32_t profile = zuloexp_profile;
    const Driver drive = driver_for(profile, o.direct, o.pull);
    RunReport report;
    report.file = file_name(o.file);
    report.route = o.pull ? "the pull mode" : o.direct ? "the direct path" : zuloexp_name_by_profile(profile);
    report.total_frames = sound.frames();
    report.rate = sound.rate;
    report.direct = o.direct;
    Outcome outcome;
    play::watch_events(client);
    if (o.volume >= 0 && zulopw_set_volume(client, o.volume) != 0)
        fprintf(stderr, "zuloplay: the volume stays the stream's own\n");
    if (o.max_pending) {
        const int rc = zulopw_set_max_pending(client, o.max_pending);
        if (rc != 0)
            fprintf(stderr, "zuloplay: no cap on the pending audio under %s: %s\n", report.route.c_str(),
                    strerror(-rc));
    }
    if (drive) {
        fprintf(stderr, "zuloplay: playing %s (%s; %d Hz, %d channel%s, %.2f s) through %s\n", report.file.c_str(),
                sound.format.c_str(), sound.rate, sound.channels, sound.channels == 1 ? "" : "s",
                double(sound.frames()) / sound.rate,
                report.route.c_str());
        Progress progress(report.route, sound.frames(), sound.rate);
        Playback playback{client, sound, progress};
        const bool realtime = o.realtime && acquire_realtime(client);
        outcome = drive(playback);
        // The file's last frame heard before the stop, which drops what is pending.
        if (outcome.failure.empty() && !stop_requested())
            zulopw_drain(client, 2000);
        progress.clear();
        if (realtime)
            zulopw_drop_realtime(client);
    } else {
        outcome.failure = "profile '" + report.route + "' has no host side to drive";
    }
    zulopw_stop(client);
    zulopw_get_stats(client, &report.stats);
    zulopw_destroy(client);

    report.frames_written = outcome.frames_written;
    report.stale_frames = outcome.stale_frames;
    report.flushed_frames = play::flushed_frames();
    const bool interrupted = stop_requested() && outcome.failure.empty();
    report.ending = !outcome.failure.empty() ? "failed: " + outcome.failure
                    : interrupted           ? "interrupted"
                                            : "played to the end";
    print_summary(report);
    if (!outcome.failure.empty())
        return exit_failed;
    return interrupted ? exit_interrupted : exit_played;
}

int play_tone(const Options &o)
{
    if (std::string err = configure(o); !err.empty())
        return fail(exit_bad_input, err);
    fprintf(stderr, "zuloplay: playing the library's 440 Hz self-test for 10 s\n");
    LibraryLines lines;
    const int result = zulotest_client_concurrent("zuloplay");
    const std::string said = lines.end();
    // Looked at before the result, so a self-test cut short by a signal counts as interrupted
    // whatever it returned.
    if (stop_requested())
        return fail(exit_interrupted, "interrupted");
    if (result != 0)
        return fail(exit_no_client, "the self-test could not play: " + last_line(said));
    fprintf(stderr, "zuloplay: the self-test played\n");
    return exit_played;
}
