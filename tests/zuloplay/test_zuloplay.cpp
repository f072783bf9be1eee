// SPDX-License-Identifier: MIT
// zuloplay end to end. On a private PipeWire session it plays a generated file
// through every host side, and what reaches the sink is the file: its first
// and last frame, in order, nothing stale or foreign; the frames lost or
// padded with silence where a client was late are bounded against pw-play
// playing the same file on the same graph just before. Every failure ends promptly with its message and status.
#include "channel_match.h"
#include "glitch_budget.h"
#include "pw_session.h"
#include "wav.h"
#include "wav_float.h"
#include "zuloplay_process.h"

#include <zuloton-pw/zuloton-pw.h>

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <thread>

namespace {

using zulo::test::PwSession;
using zulo::test::Wav;

// The graph's quantum and the client's fpc. At 1024 frames a cycle the
// capture is bit-exact unless a client is late; at 64 it glitches on these
// machines even when idle (tests/support/README.md).
constexpr int quantum = 1024;

// The harness's test signal: every frame differs from every other and none is
// silent, so each captured frame says which sent frame it is.
Wav test_signal(double seconds, int channels = 2)
{
    return Wav{PwSession::kRate, channels, zulo::test::make_pattern(size_t(seconds * PwSession::kRate), channels)};
}

void write_text(const std::string &path, const std::string &text)
{
    std::ofstream(path) << text;
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

class ZuloplayPlayback : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        setenv("ZULO_PW_QUANTUM", std::to_string(quantum).c_str(), 1);
        session_ = std::make_unique<PwSession>();
        session_->start(PwSession::make_temp_dir());
        write_text(path("fpc.json"), "{\"audio\": {\"fpc\": " + std::to_string(quantum) + "}}");
        short_signal_ = test_signal(3.0);
        zulo::test::write_wav(path("short.wav"), short_signal_);
    }

    static void TearDownTestSuite()
    {
        const std::string dir = session_->dir();
        session_.reset();
        std::filesystem::remove_all(dir);
    }

    static std::string path(const std::string &name) { return session_->dir() + "/" + name; }

    // Runs zuloplay (args, then the file) while the sink is recorded, and
    // finds the sent audio in the recording.
    static zulo::test::CaptureMatch play(const std::vector<std::string> &args, const std::string &file,
                                         const Wav &sent, ZuloplayRun &run, double timeout_s = 30,
                                         const std::vector<std::string> &launcher = {},
                                         const std::function<void()> &capturing = {})
    {
        xruns_before_ = session_->xruns();
        session_->capture_start(path("capture.wav"));
        if (capturing)
            capturing();
        std::vector<std::string> all{"--quiet", "--config", path("fpc.json")};
        all.insert(all.end(), args.begin(), args.end());
        all.push_back(file);
        run = run_zuloplay(all, {}, timeout_s, {}, launcher);
        session_->capture_stop();
        const Wav captured = zulo::test::read_wav(path("capture.wav"));
        return zulo::test::match_channels(sent.samples, captured.samples, captured.channels);
    }

    // The whole file arrived, in order, nothing altered; its glitch figures.
    static zulo::test::GlitchFigures file_arrived(const zulo::test::CaptureMatch &m, const std::string &route)
    {
        const long xruns = std::max(0L, session_->xruns() - xruns_before_);
        std::cout << "[ report   ] " << route << ": matched " << m.matched() << ", " << m.glitches().text()
                  << "; late clients logged " << xruns << "\n";
        EXPECT_TRUE(m.found()) << m.summary();
        EXPECT_EQ(m.repeated(), 0u) << "audio played twice (stale ring contents?): " << m.summary();
        EXPECT_EQ(m.altered(), 0u) << "audio that was never sent: " << m.summary();
        return m.glitches();
    }

    // Plays `file` through zuloplay with `args`, bounded against pw-play.
    static void expect_file_plays(const std::string &route, const std::vector<std::string> &args,
                                  const std::string &file, const Wav &sent, double timeout_s = 30)
    {
        zulo::test::within_reference(
            route, quantum,
            [&] { return zulo::test::reference_glitches(*session_, sent.samples, sent.rate, sent.channels,
                                                        session_->dir(), quantum); },
            [&]() -> std::optional<zulo::test::GlitchFigures> {
                ZuloplayRun run;
                const zulo::test::CaptureMatch m = play(args, file, sent, run, timeout_s);
                EXPECT_EQ(run.status, 0) << run.err;
                EXPECT_TRUE(contains(run.err, "played to the end")) << run.err;
                const std::string written = std::to_string(sent.frames());
                EXPECT_TRUE(contains(run.err, "frames written     " + written + " of " + written)) << run.err;
                return file_arrived(m, route);
            },
            2, "zuloplay " + std::to_string(sent.frames()) + " frames"); // the routes of one file share it
    }

    static std::unique_ptr<PwSession> session_;
    static Wav short_signal_;
    static inline long xruns_before_ = 0;
};

std::unique_ptr<PwSession> ZuloplayPlayback::session_;
Wav ZuloplayPlayback::short_signal_;

struct Route {
    const char *name;
    std::vector<std::string> args;
};

class ZuloplayRoutes : public ZuloplayPlayback, public testing::WithParamInterface<Route> {};

TEST_P(ZuloplayRoutes, TheFileReachesTheSink)
{
    expect_file_plays(GetParam().name, GetParam().args, path("short.wav"), short_signal_);
}

INSTANTIATE_TEST_SUITE_P(
    EveryHostSide, ZuloplayRoutes,
    testing::Values(Route{"notif_spice", {"--profile", "notif_spice"}}, Route{"signal_spice", {"--profile", "signal_spice"}},
                    Route{"notif_callback", {"--profile", "notif_callback"}},
                    Route{"twin_cursor", {"--profile", "twin_cursor"}},
                    Route{"audio_format", {"--profile", "audio_format"}}, Route{"direct", {"--direct"}},
                    Route{"pull", {"--pull"}}),
    [](const testing::TestParamInfo<Route> &info) { return std::string(info.param.name); });

// --realtime: the audio thread at realtime priority where the system grants
// it, and where it does not, the library's one line and normal priority; the
// file plays either way. Without CAP_SYS_NICE (and no RTKit on this session)
// the system refuses. Under an RLIMIT_RTTIME, which RTKit sets, the spinning
// notif_spice host must not be ended by the kernel.
struct RealtimeRoute {
    const char *name;
    const char *profile;
    std::vector<std::string> launcher;
    const char *says; // in zuloplay's standard error; null: granted or refused, as the system allows
};

class ZuloplayRealtime : public ZuloplayPlayback, public testing::WithParamInterface<RealtimeRoute> {};

TEST_P(ZuloplayRealtime, PlaysAtThePriorityTheSystemGrants)
{
    const RealtimeRoute &r = GetParam();
    std::vector<std::string> launcher = r.launcher;
#ifdef ZULO_SANITIZED_BUILD
    // A refused request leaves PipeWire's realtime module (unloaded, so
    // unnamed in the report) a few bytes it never frees; the leak check
    // would fail zuloplay for them.
    if (r.says)
        launcher.insert(launcher.begin(), {"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0"});
#endif
    zulo::test::within_reference(
        std::string("realtime ") + r.name, quantum,
        [&] { return zulo::test::reference_glitches(*session_, short_signal_.samples, short_signal_.rate,
                                                    short_signal_.channels, session_->dir(), quantum); },
        [&]() -> std::optional<zulo::test::GlitchFigures> {
            // A spinning realtime host keeps its core, and a normal thread
            // there waits for the scheduler to move it: the capture's thread
            // that writes the file, realtime at the lowest priority, moves at once.
            const auto capture_moves_at_once = [] {
                pid_t pid = 0;
                std::ifstream(session_->dir() + "/.zulo/capture.pid") >> pid;
                const sched_param lowest{1};
                sched_setscheduler(pid, SCHED_FIFO, &lowest);
            };
            ZuloplayRun run;
            const zulo::test::CaptureMatch m = play({"--realtime", "--profile", r.profile}, path("short.wav"),
                                                    short_signal_, run, 30, launcher, capture_moves_at_once);
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_TRUE(contains(run.err, "played to the end")) << run.err;
            const bool granted = contains(run.err, "zuloplay: the audio thread runs at realtime priority ");
            const bool refused = contains(run.err, "zuloplay: no realtime priority (zulopw_acquire_realtime: ");
            EXPECT_NE(granted, refused) << run.err;
            if (r.says)
                EXPECT_TRUE(contains(run.err, r.says)) << run.err;
            return file_arrived(m, std::string("realtime ") + r.name);
        });
}

INSTANTIATE_TEST_SUITE_P(
    Realtime, ZuloplayRealtime,
    testing::Values(
        RealtimeRoute{"notif_spice", "notif_spice", {}, nullptr},
        RealtimeRoute{"signal_spice_without_cap_sys_nice", "signal_spice",
                      {"/usr/bin/setpriv", "--inh-caps=-sys_nice", "--bounding-set=-sys_nice", "--"},
                      "zuloplay: no realtime priority (zulopw_acquire_realtime: refused"},
        RealtimeRoute{"notif_spice_under_rttime_100ms", "notif_spice", {"/usr/bin/prlimit", "--rttime=100000", "--"},
                      nullptr}),
    [](const testing::TestParamInfo<RealtimeRoute> &info) { return std::string(info.param.name); });

// The server is killed while zuloplay plays and a new session comes up: it
// plays on to the end of the file on the new sink, in order, and its summary
// counts the interruption. What was pending at the loss is dropped, so the
// file continues where the library resumed.
TEST_P(ZuloplayRoutes, PlaysOnAcrossAServerRestart)
{
    const Wav sent = test_signal(4.0);
    zulo::test::write_wav(path("restart.wav"), sent);
    std::vector<std::string> args{"--quiet", "--config", path("fpc.json")};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    args.push_back(path("restart.wav"));
    const ZuloplayRun run = run_zuloplay(args, {}, 30, [&](pid_t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        session_->kill_server();
        session_->restart_server();
        session_->capture_start(path("capture.wav"));
    });
    session_->capture_stop();
    const Wav captured = zulo::test::read_wav(path("capture.wav"));
    const zulo::test::CaptureMatch m = zulo::test::match_channels(sent.samples, captured.samples, captured.channels);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.err, "played to the end")) << run.err;
    EXPECT_TRUE(contains(run.err, "interruptions      1 (server losses; 1 reconnected")) << run.err;
    EXPECT_TRUE(m.found()) << "the file's rest on the new sink: " << m.summary();
    EXPECT_EQ(m.repeated(), 0u) << m.summary();
    EXPECT_EQ(m.altered(), 0u) << m.summary();
    std::cout << "[ report   ] " << GetParam().name << " across a restart: matched " << m.matched() << " frames after it\n";
}

// The loop (the whole allocation) holds eleven seconds of 44100 Hz stereo: a
// twelve-second file plays in parts, refilled behind the reader, and the
// loop never comes round.
TEST_F(ZuloplayPlayback, AudioFormatPlaysAFileLongerThanTheLoop)
{
    const Wav sent = test_signal(12.0);
    zulo::test::write_wav(path("long.wav"), sent);
    expect_file_plays("audio_format, 12 s", {"--profile", "audio_format"}, path("long.wav"), sent, 40);
}

// --format f32 plays a float file as float: every sample reaches the sink
// bit for bit (values 16 bits cannot hold), against pw-play playing it; by
// the default profile, and by the pull mode's fill.
class ZuloplayFloat : public ZuloplayPlayback, public testing::WithParamInterface<Route> {};

TEST_P(ZuloplayFloat, FormatF32PlaysAFloatFileAsFloat)
{
    const Wav pattern = test_signal(2.0);
    zulo::test::write_float_wav(path("float.wav"), {pattern.rate, pattern.channels,
                                                    zulo::test::to_pattern_floats(pattern.samples)});
    const std::string route = std::string("zuloplay --format f32 ") + GetParam().name;
    zulo::test::within_reference(
        route, quantum,
        [&] { return zulo::test::float_reference_glitches(*session_, pattern.samples, pattern.rate,
                                                          pattern.channels, session_->dir(), quantum); },
        [&]() -> std::optional<zulo::test::GlitchFigures> {
            session_->capture_start(path("float-capture.wav"), PwSession::kRate, PwSession::kSinkName, "f32");
            std::vector<std::string> args{"--quiet", "--config", path("fpc.json"), "--format", "f32"};
            args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
            args.push_back(path("float.wav"));
            const ZuloplayRun run = run_zuloplay(args);
            session_->capture_stop();
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_TRUE(contains(run.err, "played to the end")) << run.err;
            size_t inexact = 0;
            const zulo::test::CaptureMatch m = zulo::test::match_float_capture(
                pattern.samples, zulo::test::read_float_wav(path("float-capture.wav")), inexact);
            EXPECT_EQ(inexact, 0u) << "float samples changed on the way";
            return file_arrived(m, route);
        });
}

INSTANTIATE_TEST_SUITE_P(Float, ZuloplayFloat,
                         testing::Values(Route{"notif_spice", {}}, Route{"pull", {"--pull"}}),
                         [](const testing::TestParamInfo<Route> &info) { return std::string(info.param.name); });

// --name and --role reach the stream, which pw-dump shows while it plays;
// --target sends the file to a second sink, which hears all of it.
TEST_F(ZuloplayPlayback, NameRoleAndTargetReachTheStream)
{
    static bool sink_made = false;
    if (!sink_made)
        session_->add_sink("zulo-second-sink");
    sink_made = true;
    session_->capture_start(path("second-sink.wav"), PwSession::kRate, "zulo-second-sink");
    bool seen = false;
    const ZuloplayRun run = run_zuloplay(
        {"--quiet", "--config", path("fpc.json"), "--name", "Level 3", "--role", "Music", "--target",
         "zulo-second-sink", path("short.wav")},
        {}, 30, [&](pid_t) {
            for (int i = 0; i < 100 && !seen; i++) {
                std::string dump;
                if (FILE *p = popen("timeout 5 pw-dump 2>/dev/null", "r")) {
                    char chunk[65536];
                    for (size_t n; (n = fread(chunk, 1, sizeof chunk, p)) > 0;)
                        dump.append(chunk, n);
                    pclose(p);
                }
                seen = contains(dump, "\"media.name\": \"Level 3\"") && contains(dump, "\"media.role\": \"Music\"");
                if (!seen)
                    std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
        });
    session_->capture_stop();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(seen) << "no node with the media.name and media.role given";
    const Wav captured = zulo::test::read_wav(path("second-sink.wav"));
    file_arrived(zulo::test::match_channels(short_signal_.samples, captured.samples, captured.channels),
                 "--target zulo-second-sink");
}

// --list-sinks names the session's sink, marked the default; --volume plays
// the file at that gain, the drain at its end lets the last frame be heard.
TEST_F(ZuloplayPlayback, ListSinksAndVolume)
{
    const ZuloplayRun list = run_zuloplay({"--list-sinks"}, {}, 10);
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_TRUE(contains(list.out, "*")) << list.out;
    EXPECT_TRUE(contains(list.out, PwSession::kSinkName)) << list.out;

    session_->capture_start(path("volume.wav"));
    const ZuloplayRun run =
        run_zuloplay({"--quiet", "--config", path("fpc.json"), "--role", "zulo-volume-test", "--volume", "0.5",
                      path("short.wav")},
                     {}, 30); // the session manager keeps the volume for the role: one of its own
    session_->capture_stop();
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.err, "stream events")) << run.err;
    const Wav captured = zulo::test::read_wav(path("volume.wav"));
    int sent_peak = 0, heard_peak = 0;
    for (int16_t v : short_signal_.samples)
        sent_peak = std::max(sent_peak, std::abs(int(v)));
    for (int16_t v : captured.samples)
        heard_peak = std::max(heard_peak, std::abs(int(v)));
    EXPECT_NEAR(heard_peak, sent_peak / 2, sent_peak / 50) << "the level at --volume 0.5";
}

TEST_F(ZuloplayPlayback, ToneModePlaysTheSelfTest)
{
    session_->capture_start(path("tone.wav"));
    const ZuloplayRun run = run_zuloplay({"--quiet", "--tone"}, {}, 30);
    session_->capture_stop();
    ASSERT_EQ(run.status, 0) << run.err;
    const Wav tone = zulo::test::read_wav(path("tone.wav"));
    // 440 Hz from rising zero crossings of the left channel, at the tone's own
    // level (0.7 of 16767).
    size_t rising = 0, first = 0, last = 0;
    int peak = 0;
    for (size_t f = 1; f < tone.frames(); f++) {
        peak = std::max(peak, std::abs(int(tone.samples[2 * f])));
        if (tone.samples[2 * (f - 1)] < 0 && tone.samples[2 * f] >= 0) {
            first = rising++ ? first : f;
            last = f;
        }
    }
    ASSERT_GT(rising, 1000u) << "no tone in the capture";
    EXPECT_NEAR(double(rising - 1) * tone.rate / double(last - first), 440.0, 1.0);
    EXPECT_NEAR(peak, 11736, 100);
}

// Ctrl-C or SIGTERM in the middle: zuloplay stops, destroys the client, says
// so in its summary and exits 130, long before the file would have ended.
TEST_F(ZuloplayPlayback, SignalStopsPlaybackCleanly)
{
    zulo::test::write_wav(path("stop.wav"), test_signal(8.0));
    for (const int sig : {SIGINT, SIGTERM}) {
        const ZuloplayRun run = run_zuloplay({"--profile", "signal_spice", path("stop.wav")}, {}, 20, [&](pid_t pid) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            kill(pid, sig);
        });
        EXPECT_EQ(run.status, 130) << "signal " << sig << ": " << run.err;
        EXPECT_TRUE(contains(run.err, "interrupted")) << run.err;
        EXPECT_LT(run.seconds, 6.0) << "signal " << sig;
    }
}

// SIGUSR1 pauses and resumes, SIGUSR2 flushes: the play lasts the pause
// longer, and the summary counts what the flush dropped.
TEST_F(ZuloplayPlayback, PauseAndFlushSignals)
{
    zulo::test::write_wav(path("pause.wav"), test_signal(2.0));
    const ZuloplayRun run =
        run_zuloplay({"--profile", "notif_callback", "--max-pending", "4410", path("pause.wav")}, {}, 20, [](pid_t pid) {
            const std::pair<int, int> signals[] = {{700, SIGUSR1}, {1300, SIGUSR1}, {1500, SIGUSR2}}; // ms, signal
            int slept = 0;
            for (const auto &[at_ms, sig] : signals) {
                std::this_thread::sleep_for(std::chrono::milliseconds(at_ms - slept));
                slept = at_ms;
                kill(pid, sig);
            }
        });
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_GT(run.seconds, 2.4) << "the pause held the play";
    EXPECT_TRUE(contains(run.err, "dropped            0 frames at the cap, ")) << run.err;
    EXPECT_FALSE(contains(run.err, "at the cap, 0 flushed")) << "the flush dropped the pending audio: " << run.err;
}

// Failures need no session: every child looks for PipeWire in an empty
// directory, so "no server" is what any of them would meet.
class ZuloplayFailures : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = PwSession::make_temp_dir();
        zulo::test::write_wav(dir_ + "/sound.wav", test_signal(0.5));
        zulo::test::write_wav(dir_ + "/wide.wav", test_signal(0.1, 65));
        zulo::test::write_wav(dir_ + "/empty.wav", Wav{PwSession::kRate, 2, {}});
        std::string noise(4096, '\0');
        for (size_t i = 0; i < noise.size(); i++)
            noise[i] = char((i * 2654435761u) >> 13);
        write_text(dir_ + "/garbage.wav", noise);
        write_text(dir_ + "/broken.json", "{\"audio\": {\"fpc\": 256,}}");
        write_text(dir_ + "/fpc0.json", "{\"audio\": {\"fpc\": 0}}");
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

    static ZuloplayRun run(const std::vector<std::string> &args)
    {
        return run_zuloplay(args, {{"XDG_RUNTIME_DIR", dir_}, {"PIPEWIRE_RUNTIME_DIR", dir_}, {"PIPEWIRE_REMOTE", ""}},
                            20);
    }

    static std::string dir_;
};

std::string ZuloplayFailures::dir_;

TEST_F(ZuloplayFailures, EachEndsWithItsMessageAndStatus)
{
    struct Case {
        const char *what;
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const std::string d = dir_;
    const Case cases[] = {
        {"missing file", {d + "/none.wav"}, 3, "cannot open '" + d + "/none.wav': No such file or directory"},
        {"directory", {d}, 3, "'" + d + "' is a directory"},
        {"garbage", {d + "/garbage.wav"}, 3, "cannot read '" + d + "/garbage.wav' as a sound file"},
        {"65 channels", {d + "/wide.wav"}, 3, "has 65 channels, zuloton-pw plays 1 to 64"},
        {"no frames", {d + "/empty.wav"}, 3, "holds no audio"},
        {"broken configuration", {"--config", d + "/broken.json", d + "/sound.wav"}, 3, "': it is not strict JSON"},
        {"missing configuration", {"--config", d + "/none.json", d + "/sound.wav"}, 3, "': No such file or directory"},
        {"configuration directory", {"--config", d, d + "/sound.wav"}, 3, "': it is a directory"},
        {"unknown profile", {"--profile", "fastest", d + "/sound.wav"}, 2, "unknown profile 'fastest'"},
        {"no file", {}, 2, "no sound file given"},
        {"unknown format", {"--format", "s24", d + "/sound.wav"}, 2, "--format takes s16 or f32, not 's24'"},
        {"tone with a file", {"--tone", d + "/sound.wav"}, 2, "--tone plays no file"},
        {"pull with realtime", {"--pull", "--realtime", d + "/sound.wav"}, 2, "--pull takes no --direct, --realtime"},
        {"profile without a client", {"--profile", "stable", d + "/sound.wav"}, 2, "profile 'stable' builds no client"},
        {"short help", {"-h"}, 0, ""},
        {"volume outside 0..1", {"--volume", "2", d + "/sound.wav"}, 2, "--volume takes a gain from 0 to 1, not '2'"},
        {"sinks with a file", {"--list-sinks", d + "/sound.wav"}, 2, "--list-sinks plays nothing"},
        {"no server, sinks", {"--list-sinks"}, 4, "no list of sinks"},
        {"fpc refused", {"--config", d + "/fpc0.json", d + "/sound.wav"}, 4, "no client: zulopw_create: fpc 0 is not positive"},
        {"no server", {d + "/sound.wav"}, 4, "no client: zulopw_init_stream: cannot connect to the PipeWire server"},
        {"no server, the way to one", {d + "/sound.wav"}, 4, "scripts/pw-session.sh run"},
        {"no server, tone", {"--tone"}, 4, "the self-test could not play"},
    };
    for (const Case &c : cases) {
        const ZuloplayRun r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << c.what << ": " << r.err;
    }
}

// --version names the headers zuloplay was built with and the library it loaded.
TEST_F(ZuloplayFailures, VersionNamesHeadersAndLibrary)
{
    const ZuloplayRun r = run({"--version"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, std::string("zuloplay: headers ") + ZULOTON_PW_VERSION + ", library " +
                                    zulopw_get_library_version() + "\n"))
        << r.out;
}

// --quiet keeps the library's lines off standard output, and zuloplay still
// quotes the reason of a refusal on standard error.
TEST_F(ZuloplayFailures, QuietHidesTheLibraryLinesButNotTheReason)
{
    const ZuloplayRun r = run({"--quiet", dir_ + "/sound.wav"});
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_FALSE(contains(r.out, "cannot connect")) << r.out;
    EXPECT_TRUE(contains(r.err, "cannot connect to the PipeWire server")) << r.err;
}

} // namespace
