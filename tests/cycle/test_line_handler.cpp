// SPDX-License-Identifier: MIT
// The host's line handler: an idle notif_callback client's per-cycle lines
// reach it in order and standard output none of them; immediate lines keep
// their place among the deferred ones; null puts the lines back; a handler
// that blocks costs dropped, counted and reported lines, never a cycle.
#include "fake_stream.h"
#include "zulo_lines.h"
#include "text_pattern.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Collects the lines; while `blocked` every call waits until it is cleared.
struct Collector {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> lines;
    bool blocked = false;
    bool inside = false; // a call waits in the handler

    static void handler(const char *line, void *data)
    {
        auto *self = static_cast<Collector *>(data);
        std::unique_lock<std::mutex> hold(self->lock);
        self->lines.emplace_back(line);
        self->inside = true;
        self->changed.notify_all();
        self->changed.wait(hold, [self] { return !self->blocked; });
        self->inside = false;
    }
    std::vector<std::string> taken()
    {
        std::lock_guard<std::mutex> hold(lock);
        return lines;
    }
};

class LineHandler : public testing::Test {
protected:
    void SetUp() override
    {
        zulo_lines_flush(1000);
        testing::internal::CaptureStdout();
        ASSERT_EQ(zulo_set_line_handler(Collector::handler, &collector), 0);
        capturing_ = true;
    }
    void TearDown() override { finish(); }
    // Lets the handler go and returns what standard output got meanwhile.
    std::string finish()
    {
        if (!capturing_)
            return {};
        capturing_ = false;
        release();
        zulo_set_line_handler(nullptr, nullptr);
        zulo_lines_flush(1000);
        return testing::internal::GetCapturedStdout();
    }
    void release()
    {
        std::lock_guard<std::mutex> hold(collector.lock);
        collector.blocked = false;
        collector.changed.notify_all();
    }

    fake::Stream stream;
    fake::Client client{stream, process_notif_callback};
    Collector collector;

private:
    bool capturing_ = false;
};

TEST_F(LineHandler, TakesEveryLineInOrderAndStandardOutputNone)
{
    constexpr int cycles = 200;
    for (int i = 0; i < cycles; i++) {
        client.cycle(); // nothing pending: one "BUFFER OVERRUN" each
        if (i % 50 == 0)
            zulo::sayf("host line %d\n", i); // immediate, on this thread
    }
    ASSERT_EQ(zulo_lines_flush(5000), 0);
    const std::vector<std::string> lines = collector.taken();

    std::vector<std::string> expected;
    for (int i = 0; i < cycles; i++) {
        expected.push_back("BUFFER OVERRUN");
        if (i % 50 == 0)
            expected.push_back("host line " + std::to_string(i));
    }
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(client.stats().lines_dropped, 0u);
    EXPECT_EQ(finish(), "");
}

TEST_F(LineHandler, NullPutsTheLinesBackOnStandardOutput)
{
    client.cycle();
    ASSERT_EQ(zulo_lines_flush(5000), 0);
    ASSERT_EQ(zulo_set_line_handler(nullptr, nullptr), 0);
    client.cycle();
    ASSERT_EQ(zulo_lines_flush(5000), 0); // on standard output a host's line goes out at once
    zulo::say("host line");
    ASSERT_EQ(zulo_lines_flush(5000), 0);
    EXPECT_EQ(collector.taken(), std::vector<std::string>{"BUFFER OVERRUN"});
    EXPECT_EQ(finish(), "BUFFER OVERRUN\nhost line\n");
}

// The handler blocks on its first line: cycles go on at their pace, the
// lane fills and further lines are dropped and counted. Released, it gets
// what was queued, then the report, then the next line.
TEST_F(LineHandler, BlockedHandlerDropsAndCountsNeverACycle)
{
    {
        std::lock_guard<std::mutex> hold(collector.lock);
        collector.blocked = true;
    }
    client.cycle();
    {
        std::unique_lock<std::mutex> hold(collector.lock);
        ASSERT_TRUE(collector.changed.wait_for(hold, std::chrono::seconds(5), [&] { return collector.inside; }));
    }
    constexpr int cycles = 5000; // more than a lane holds; a cycle that waited would hang here
    for (int i = 0; i < cycles; i++)
        client.cycle();
    const uint64_t dropped = client.stats().lines_dropped;
    EXPECT_GT(dropped, 0u);

    release();
    ASSERT_EQ(zulo_lines_flush(5000), 0);
    zulo::say("after");
    ASSERT_EQ(zulo_lines_flush(5000), 0);
    const std::vector<std::string> lines = collector.taken();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.back(), "after");
    // The realtime lane's report comes before its next line; the host lane
    // dropped nothing.
    const zulo::test::TextPattern report(R"(zuloton: (\d+) lines dropped; the line handler did not keep up)");
    size_t kept = 0, reported = 0;
    for (const std::string &line : lines) {
        if (const std::vector<std::string> m = report.match(line); !m.empty())
            reported += std::stoull(m[1]);
        else if (line == "BUFFER OVERRUN")
            kept++;
    }
    client.cycle(); // the lane's next line carries the report
    ASSERT_EQ(zulo_lines_flush(5000), 0);
    const std::vector<std::string> after = collector.taken();
    for (size_t i = lines.size(); i < after.size(); i++) {
        if (const std::vector<std::string> m = report.match(after[i]); !m.empty())
            reported += std::stoull(m[1]);
    }
    EXPECT_EQ(reported, dropped);
    EXPECT_EQ(kept + dropped, uint64_t(cycles + 1));
}

// Standard output blocked (a pipe nobody reads) holds up the writer, not a
// host that turns to a handler: the change returns, and once the pipe is
// read the lines after it reach the handler.
TEST(LineHandlerSwitch, WhileStandardOutputIsBlocked)
{
    zulo_lines_flush(1000);
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    fcntl(p[1], F_SETPIPE_SZ, 4096);
    const int saved = dup(STDOUT_FILENO);
    dup2(p[1], STDOUT_FILENO);
    close(p[1]);
    for (int i = 0; i < 2000; i++)
        zulo::defer_printf(zulo::Lane::realtime, nullptr, "blocked line %d\n", i);
    zulo_lines_flush(50); // the writer is in a write that does not end

    Collector collector;
    EXPECT_EQ(zulo_set_line_handler(Collector::handler, &collector), 0);
    zulo::say("after");
    std::thread reader([&] {
        char chunk[4096];
        while (read(p[0], chunk, sizeof chunk) > 0) {
        }
    });
    EXPECT_EQ(zulo_lines_flush(5000), 0);
    EXPECT_EQ(zulo_set_line_handler(nullptr, nullptr), 0);
    dup2(saved, STDOUT_FILENO); // the pipe's last write end closes: the reader ends
    close(saved);
    reader.join();
    close(p[0]);
    const std::vector<std::string> lines = collector.taken();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "after");
}

// On request, an idle client's run of equal lines becomes its first line
// and counts, which add up to the run; a different line ends the run; off
// again, every line goes out.
TEST_F(LineHandler, CoalescingCountsARunOfEqualLines)
{
    EXPECT_EQ(zulo_set_line_coalescing(-1), -EINVAL);
    EXPECT_EQ(zulo_set_line_coalescing(60001), -EINVAL);
    ASSERT_EQ(zulo_set_line_coalescing(100), 0);
    constexpr int cycles = 500;
    for (int i = 0; i < cycles; i++)
        client.cycle();
    ASSERT_EQ(zulo_lines_flush(5000), 0);
    zulo::say("host line");
    ASSERT_EQ(zulo_lines_flush(5000), 0);
    ASSERT_EQ(zulo_set_line_coalescing(0), 0);
    client.cycle();
    client.cycle();
    ASSERT_EQ(zulo_lines_flush(5000), 0);
    const std::vector<std::string> lines = collector.taken();

    const zulo::test::TextPattern repeated(R"(zuloton: last line repeated (\d+) times in \d+ ms)");
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "BUFFER OVERRUN");
    size_t i = 1, counted = 1;
    for (std::vector<std::string> m; i < lines.size() && !(m = repeated.match(lines[i])).empty(); i++)
        counted += std::stoul(m[1]);
    EXPECT_EQ(counted, size_t(cycles));
    ASSERT_EQ(lines.size(), i + 3) << "the host's line, then each cycle's own";
    EXPECT_EQ(lines[i], "host line");
    EXPECT_EQ(lines[i + 1], "BUFFER OVERRUN");
    EXPECT_EQ(lines[i + 2], "BUFFER OVERRUN");
}

TEST_F(LineHandler, FromWithinTheHandlerIsRefused)
{
    struct Inner {
        static void handler(const char *, void *data) { *static_cast<int *>(data) = zulo_set_line_handler(nullptr, nullptr); }
    };
    int result = 1;
    ASSERT_EQ(zulo_set_line_handler(Inner::handler, &result), 0);
    zulo::say("one");
    ASSERT_EQ(zulo_lines_flush(5000), 0);
    EXPECT_EQ(result, -EDEADLK);
}

// The handler told each line's kind and severity: the realtime side's lines,
// a call's refusal, the coalescer's count; the texts unchanged.
TEST(LineHandlerWithKind, TellsEachLinesKindAndSeverity)
{
    struct Line {
        std::string text;
        zulo_line_kind kind;
        zulopw_severity severity;
    };
    struct Kinds {
        std::mutex lock;
        std::vector<Line> lines;
        static void handler(const char *line, zulo_line_kind kind, zulopw_severity severity, void *data)
        {
            auto *self = static_cast<Kinds *>(data);
            std::lock_guard<std::mutex> hold(self->lock);
            self->lines.push_back({line, kind, severity});
        }
    } kinds;
    fake::Stream stream;
    fake::Client client{stream, process_notif_callback};
    zulo::report_realtime_drops(); // an earlier test's report goes out first
    zulo_lines_flush(1000);
    ASSERT_EQ(zulo_set_line_handler_with_kind(Kinds::handler, &kinds), 0);
    client.cycle(); // "BUFFER OVERRUN"
    zulo::defer_puts(zulo::Lane::realtime, nullptr, "BUFFER UNDERRUN");
    zulo::defer_printf(zulo::Lane::loop_lock, nullptr, "zuloton: stream %s%s\n", "error", ": no node available");
    zulo::say("zulopw_flush: no client");
    zulo::say("Initializing zuloton::pipewire");
    zulo::say("Invalid config: 'x'");
    ASSERT_EQ(zulo_lines_flush(5000), 0);
    ASSERT_EQ(zulo_set_line_handler(nullptr, nullptr), 0);
    const std::vector<Line> expected = {
        {"BUFFER OVERRUN", ZULO_LINE_TOO_LITTLE_PENDING, ZULOPW_SEVERITY_WARNING},
        {"BUFFER UNDERRUN", ZULO_LINE_TOO_MUCH_PENDING, ZULOPW_SEVERITY_WARNING},
        {"zuloton: stream error: no node available", ZULO_LINE_STREAM, ZULOPW_SEVERITY_ERROR},
        {"zulopw_flush: no client", ZULO_LINE_CALL, ZULOPW_SEVERITY_WARNING},
        {"Initializing zuloton::pipewire", ZULO_LINE_INFO, ZULOPW_SEVERITY_INFO},
        {"Invalid config: 'x'", ZULO_LINE_CONFIG, ZULOPW_SEVERITY_ERROR},
    };
    ASSERT_EQ(kinds.lines.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(kinds.lines[i].text, expected[i].text);
        EXPECT_EQ(kinds.lines[i].kind, expected[i].kind) << expected[i].text;
        EXPECT_EQ(kinds.lines[i].severity, expected[i].severity) << expected[i].text;
    }
    EXPECT_EQ(zulo::classify_line("zuloton: 12 lines dropped; standard output did not keep up").kind, ZULO_LINE_DROPPED);
    EXPECT_EQ(zulo::classify_line("zuloton: last line repeated 3 times in 100 ms").kind, ZULO_LINE_REPEATED);
    EXPECT_EQ(zulo::classify_line("BUFFER UNDERRUN WAS ABOUT TO RESULT IN HEAP CORRUPTION").kind, ZULO_LINE_CALL);
    EXPECT_EQ(zulo::classify_line("out of buffers: Broken pipe").kind, ZULO_LINE_OUT_OF_BUFFERS);
}

// The writer thread's voluntary context switches: each is one of its sleeps.
long writer_wakeups()
{
    for (const auto &dir : {std::string("/proc/self/task")}) {
        DIR *d = opendir(dir.c_str());
        if (!d)
            return -1;
        for (dirent *e; (e = readdir(d));) {
            const std::string task = dir + "/" + e->d_name;
            std::ifstream comm(task + "/comm");
            std::string name;
            if (!std::getline(comm, name) || name != "zulo-lines")
                continue;
            std::ifstream status(task + "/status");
            for (std::string line; std::getline(status, line);)
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                    closedir(d);
                    return std::stol(line.substr(24));
                }
        }
        closedir(d);
    }
    return -1;
}

// No line due, no wake-up: an idle writer sleeps through half a second; a
// line queued wakes it, and reaches the handler without a flush.
TEST_F(LineHandler, WriterSleepsUntilALineIsDue)
{
    ASSERT_EQ(zulo_lines_flush(5000), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // a burst's gathering ends
    const long before = writer_wakeups();
    ASSERT_GE(before, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LE(writer_wakeups() - before, 1) << "the idle writer woke up";
    const auto queued = std::chrono::steady_clock::now();
    client.cycle();
    for (int i = 0; i < 200 && collector.taken().empty(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(collector.taken(), std::vector<std::string>{"BUFFER OVERRUN"});
    EXPECT_LT(std::chrono::steady_clock::now() - queued, std::chrono::milliseconds(150));
}

// A process that forks once the writer runs: the child has no writer (only
// the forking thread lives on), and starts its own, so its lines reach the
// handler it sets and its flush ends. The child reports through its status.
TEST(LinesAfterFork, ChildsLinesReachItsHandler)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the race detector ends a fork's child that starts a thread (die_after_fork)";
#endif
    ASSERT_EQ(zulo_lines_flush(1000), 0); // the parent's writer runs
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipe_fds[0]);
        struct Forward {
            static void handler(const char *line, void *data)
            {
                const int fd = *static_cast<int *>(data);
                if (write(fd, line, strlen(line)) < 0 || write(fd, "\n", 1) < 0)
                    _exit(3);
            }
        };
        static int fd = pipe_fds[1];
        if (zulo_set_line_handler(Forward::handler, &fd) != 0)
            _exit(2);
        zulo::say("zulo fork child line");
        _exit(zulo_lines_flush(2000) == 0 ? 0 : 1);
    }
    close(pipe_fds[1]);
    std::string got;
    char buf[256];
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = -1;
    while (std::chrono::steady_clock::now() < until) {
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!WIFEXITED(status) && !WIFSIGNALED(status)) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        ADD_FAILURE() << "the child's flush never returned";
    }
    fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;)
        got.append(buf, size_t(n));
    close(pipe_fds[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's zulo_lines_flush failed";
    EXPECT_NE(got.find("zulo fork child line"), std::string::npos) << "the child's line never reached its handler";
}

} // namespace
