// SPDX-License-Identifier: MIT
// Standard output that blocks or fails, on the private session. A child host
// (output_host.cpp) runs with its standard output set up here, under every
// profile: idle longer than the pipe holds (the handshake profiles, which
// report every idle cycle), then playing the test pattern, which is checked
// at the sink, then stop, destroy and exit. Whatever the output does, the
// child may not hang, may not die of SIGPIPE, plays its audio intact, and its
// stop and destroy return within 100 ms.
//
// The flood: an idle notif_callback host with standard output to a file for
// ZULO_FLOOD_S seconds (default 10; 60 by hand): every line in
// the file is whole and one of the library's, and the lines missing are
// exactly those the dropped count names; memory stays flat.
#include "queue_log.h"
#include "reliability_support.h"
#include "text_pattern.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>

extern char **environ;

namespace {

using namespace reliability;

testing::Environment *const session_env = testing::AddGlobalTestEnvironment(new Session("reliability_output"));

constexpr long idle_ms = 3000; // the pipe (4 kB) and the lane behind it fill up
constexpr long play_ms = 3000;
constexpr double child_margin_s = 30; // beyond its idle and play time
constexpr long long teardown_bound_us = 100000;
// The exit's own wait for queued lines is at most 200 ms; the rest of the
// process's end (PipeWire's) comes on top. A sanitizer's own work at exit
// takes seconds: there the bound only catches a hang.
const double exit_bound_ms = sanitized() ? 30000 : 1000;

struct ChildRun {
    int status = -1; // waitpid's status; -1 when the child did not end in time and was killed
    std::map<std::string, long long> report;
    double exit_ms = -1; // from its last report to its end
    double timeout_s = 0;
    long long at(const std::string &key) const
    {
        auto it = report.find(key);
        return it == report.end() ? -1 : it->second;
    }
};

long long monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// Runs the output host with stdout_fd as its standard output; while_playing
// runs once the child says it plays.
ChildRun run_host(int stdout_fd, uint32_t profile, long idle, long play, const std::function<void()> &while_playing)
{
    ChildRun run;
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0)
        return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<std::string> args = {ZULO_OUTPUT_HOST, std::to_string(profile), std::to_string(idle),
                                     std::to_string(play)};
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, ZULO_OUTPUT_HOST, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(err[1]);
    if (spawned != 0) {
        close(err[0]);
        return run;
    }

    const double timeout_s = double(idle + play) / 1000 + child_margin_s;
    run.timeout_s = timeout_s;
    const long long deadline = monotonic_ns() + (long long)(timeout_s * 1e9);
    std::string pending;
    const zulo::test::TextPattern report_line(R"(output-host: (\w+)=(-?\d+))");
    bool open = true;
    while (open && monotonic_ns() < deadline) {
        pollfd in{err[0], POLLIN, 0};
        if (poll(&in, 1, 50) <= 0)
            continue;
        char chunk[1024];
        const ssize_t n = read(err[0], chunk, sizeof chunk);
        if (n <= 0) {
            open = false;
            break;
        }
        pending.append(chunk, size_t(n));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
            const std::string line = pending.substr(0, nl);
            const std::vector<std::string> m = report_line.search(line);
            if (m.empty()) {
                std::cerr << "[ child    ] " << line << "\n";
                continue;
            }
            run.report[m[1]] = std::stoll(m[2]);
            if (m[1] == "playing")
                while_playing();
        }
    }
    close(err[0]);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (monotonic_ns() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return run;
        }
        usleep(1000);
    }
    run.status = status;
    if (run.at("exit_begin_ns") > 0)
        run.exit_ms = double(monotonic_ns() - run.at("exit_begin_ns")) / 1e6;
    return run;
}

void expect_ended_well(const ChildRun &run)
{
    ASSERT_NE(run.status, -1) << "the child did not end within " << run.timeout_s << " s";
    ASSERT_FALSE(WIFSIGNALED(run.status)) << "the child was killed by signal " << WTERMSIG(run.status);
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    EXPECT_GE(run.at("stop_us"), 0) << "no report of the stop";
    EXPECT_LT(run.at("stop_us"), teardown_bound_us) << "zulopw_stop, in µs";
    EXPECT_GE(run.at("destroy_us"), 0) << "no report of the destroy";
    EXPECT_LT(run.at("destroy_us"), teardown_bound_us) << "zulopw_destroy, in µs";
    EXPECT_GE(run.exit_ms, 0);
    EXPECT_LT(run.exit_ms, exit_bound_ms) << "the exit, in ms";
}

enum class Output { unread_pipe, closed_pipe, dev_full };

const char *output_name(Output o)
{
    switch (o) {
    case Output::unread_pipe:
        return "unread_pipe";
    case Output::closed_pipe:
        return "closed_pipe";
    case Output::dev_full:
        return "dev_full";
    }
    return "?";
}

// The child's standard output, and what the test keeps open beside it (the
// unread pipe's read end) until the child has ended.
struct OutputEnds {
    int child = -1, kept = -1;
    explicit OutputEnds(Output o)
    {
        int p[2];
        switch (o) {
        case Output::unread_pipe:
            if (pipe2(p, O_CLOEXEC) == 0) {
                fcntl(p[1], F_SETPIPE_SZ, 4096); // full after half a second of idle lines
                child = p[1];
                kept = p[0];
            }
            break;
        case Output::closed_pipe:
            if (pipe2(p, O_CLOEXEC) == 0) {
                close(p[0]);
                child = p[1];
            }
            break;
        case Output::dev_full:
            child = open("/dev/full", O_WRONLY | O_CLOEXEC);
            break;
        }
    }
    ~OutputEnds()
    {
        if (child >= 0)
            close(child);
        if (kept >= 0)
            close(kept);
    }
};

class BlockedOutput : public testing::TestWithParam<std::tuple<uint32_t, Output>> {};

TEST_P(BlockedOutput, NoHangNoSigpipeAudioIntact)
{
    const auto [profile, output] = GetParam();
    OutputEnds ends(output);
    ASSERT_GE(ends.child, 0);
    // The child's Host plays this very pattern (same length, channels, seed).
    const std::vector<int16_t> pattern = zulo::test::make_pattern(size_t(play_ms / 1000 + 10) * 44100, 2, profile);
    Heard heard;
    const std::string name = std::string("output-") + zuloexp_name_by_profile(profile) + "-" + output_name(output);
    // Only the handshake profiles report idle cycles; the cursor profiles
    // play at once (an idle spell would only leave their host behind the
    // read cursor, which it never catches up under a sanitizer).
    const bool handshake = profile >= 2 && profile <= 4;
    const long idle = handshake ? idle_ms : 0;
    // What the child's client queued, to say whose a repeat at the sink is.
    const std::string queue_log = std::string(ZULO_TEST_TMP) + "/reliability_output/" + name + "-queue.bin";
    setenv("ZULO_QUEUE_LOG", queue_log.c_str(), 1);
    const ChildRun run =
        run_host(ends.child, profile, idle, play_ms, [&] { heard = capture_pattern(pattern, 1.0, name); });
    unsetenv("ZULO_QUEUE_LOG");
    std::cout << "[ measured ] " << name << ": stop " << run.at("stop_us") << " µs, destroy " << run.at("destroy_us")
              << " µs, exit " << run.exit_ms << " ms, " << run.at("cycles") << " cycles, " << run.at("lines_dropped")
              << " lines dropped; at the sink: " << heard.match.summary()
              << e2e::queue_verdict_of(queue_log, pattern, 2) << "\n";
    expect_ended_well(run);
    EXPECT_GT(run.at("cycles"), (idle + play_ms) * 44100 / 64 / 1000 / 4) << "the stream kept running";
    if (output == Output::unread_pipe && handshake)
        EXPECT_GT(run.at("lines_dropped"), 0) << "an idle handshake client's lines filled the queue";
    const zulo::test::CaptureMatch &m = heard.match;
    EXPECT_TRUE(m.found()) << m.summary();
    EXPECT_GT(m.matched(), 44100u / 4) << m.summary();
    EXPECT_EQ(m.altered(), 0u) << m.summary();
    if (handshake) // the cursor profiles replay the ring by design
        EXPECT_EQ(m.repeated(), 0u) << m.summary() << e2e::queue_verdict_of(queue_log, pattern, 2);
}

INSTANTIATE_TEST_SUITE_P(EveryProfile, BlockedOutput,
                         testing::Combine(testing::ValuesIn(playing_profiles()),
                                          testing::Values(Output::unread_pipe, Output::closed_pipe, Output::dev_full)),
                         [](const testing::TestParamInfo<std::tuple<uint32_t, Output>> &info) {
                             return std::string(zuloexp_name_by_profile(std::get<0>(info.param))) + "_" +
                                    output_name(std::get<1>(info.param));
                         });

TEST(Flood, IdleNotifCallbackToAFileKeepsEveryLineOrCountsIt)
{
    const long seconds = env_long("ZULO_FLOOD_S", 10);
    const std::string path = std::string(ZULO_TEST_TMP) + "/reliability_output/flood.out";
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0) << path;
    const ChildRun run = run_host(file, 2, seconds * 1000, 0, [] {});
    close(file);
    expect_ended_well(run);

    const zulo::test::TextPattern dropped_line(R"(zuloton: (\d+) lines dropped; standard output did not keep up)");
    const std::set<std::string> fixed = {"Initializing zuloton::pipewire",
                                         "Experimental API enabled. Initializing profile '2' (notif_callback)"};
    std::ifstream in(path);
    std::stringstream whole;
    whole << in.rdbuf();
    const std::string text = whole.str();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "the last line is whole";
    long long overruns = 0, underruns = 0, out_of_buffers = 0, reported = 0, foreign = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> m;
        if (line == "BUFFER OVERRUN")
            overruns++;
        else if (line == "BUFFER UNDERRUN")
            underruns++;
        else if (line.rfind("out of buffers: ", 0) == 0 && line.size() > 16)
            out_of_buffers++;
        else if (!(m = dropped_line.match(line)).empty())
            reported += std::stoll(m[1]);
        else if (!fixed.count(line) && foreign++ < 5)
            ADD_FAILURE() << "not a whole line of the library's: '" << line << "'";
    }
    std::cout << "[ measured ] " << seconds << " s idle: " << run.at("overruns") << " overruns, " << overruns
              << " lines of it in the file, " << run.at("lines_dropped") << " dropped (" << reported
              << " reported); heap grew " << run.at("idle_heap_growth_kb") << " kB, resident memory "
              << run.at("idle_rss_growth_kb") << " kB\n";
    EXPECT_EQ(foreign, 0);
    EXPECT_GT(run.at("overruns"), seconds * 44100 / 64 / 4) << "an idle cycle reports at every cycle";
    EXPECT_EQ(overruns + underruns + out_of_buffers + run.at("lines_dropped"),
              run.at("overruns") + run.at("underruns") + run.at("out_of_buffers"))
        << "every line in the file, or counted as dropped";
    EXPECT_EQ(reported, run.at("lines_dropped")) << "the dropped lines are reported";
    if (!sanitized()) {
        EXPECT_LT(run.at("idle_heap_growth_kb"), 64) << "heap grew while the lines flowed";
        EXPECT_LT(run.at("idle_rss_growth_kb"), 1024) << "resident memory grew while the lines flowed";
    }
}

} // namespace
