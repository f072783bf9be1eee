// SPDX-License-Identifier: MIT
// The deferred lines' queue and writer, in process: the formatter, a
// standard output that blocks (the lane fills, lines are dropped, counted and
// reported once there is room, nothing else is lost or reordered), and
// producers on every lane at once (also run under ThreadSanitizer).
#include "zulo_lines.h"
#include "text_pattern.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using zulo::LineArg;
using zulo::test::TextPattern;

TEST(FormatLine, Cases)
{
    struct Case {
        const char *format;
        std::vector<LineArg> args;
        uint32_t cap;
        const char *expected;
    };
    const Case cases[] = {
        {"BUFFER OVERRUN\n", {}, 256, "BUFFER OVERRUN\n"},
        {"%d frames", {LineArg(int32_t(-5))}, 256, "-5 frames"},
        {"%d", {LineArg(INT32_MIN)}, 256, "-2147483648"},
        {"%u of %u", {LineArg(uint32_t(4294967295u)), LineArg(uint32_t(0))}, 256, "4294967295 of 0"},
        {"%s%s%s", {LineArg("stream "), LineArg("error"), LineArg(static_cast<const char *>(nullptr))}, 256,
         "stream error(null)"},
        {"100%% %x %", {}, 256, "100% %x %"},       // only %d %u %s %% are formats
        {"[%d] [%s]", {LineArg(int32_t(7))}, 256, "[7] []"}, // an argument missing prints nothing
        {"0123456789", {}, 8, "0123456"},                     // cut to the buffer, terminated
    };
    for (const Case &c : cases) {
        char out[256];
        const uint32_t n = zulo::format_line(out, c.cap, c.format, c.args.data(), int(c.args.size()));
        EXPECT_STREQ(out, c.expected) << c.format;
        EXPECT_EQ(n, strlen(c.expected)) << c.format;
    }
}

// Standard output sent to a pipe while it lives; what the pipe got is read
// by a thread once read() is called (until then nobody reads it).
class PipeStdout {
public:
    explicit PipeStdout(int pipe_size)
    {
        zulo_lines_flush(1000); // earlier lines go where they belong
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            return;
        fcntl(p[1], F_SETPIPE_SZ, pipe_size);
        saved_ = dup(STDOUT_FILENO);
        dup2(p[1], STDOUT_FILENO);
        close(p[1]);
        read_end_ = p[0];
    }
    void start_reading()
    {
        reader_ = std::thread([this] {
            char chunk[4096];
            for (ssize_t n; (n = read(read_end_, chunk, sizeof chunk)) > 0;)
                text_.append(chunk, size_t(n));
        });
    }
    // Restores standard output (its last write end closes) and returns all
    // the pipe got.
    std::string finish()
    {
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        if (!reader_.joinable())
            start_reading();
        reader_.join();
        close(read_end_);
        return text_;
    }

private:
    int saved_ = -1, read_end_ = -1;
    std::thread reader_;
    std::string text_;
};

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

const TextPattern dropped_line(R"(zuloton: (\d+) lines dropped; standard output did not keep up)");

// A pipe nobody reads: the writer blocks on it, the lane fills, the
// producer never waits and drops what does not fit. Once the pipe is read
// and the lane emptied, the next line is preceded by the report, and every
// line that was queued went out whole and in order.
TEST(DeferredLines, BlockedOutputDropsCountsAndReports)
{
    constexpr uint32_t sent = 20000; // far more than the pipe and the lane hold
    zulopw_client client{};
    PipeStdout out(4096);
    for (uint32_t i = 0; i < sent; i++)
        zulo::defer_printf(zulo::Lane::realtime, &client, "line %u\n", i);
    // A flush keeps its timeout while the output stays blocked.
    auto blocked_flush = std::async(std::launch::async, [] { return zulo_lines_flush(100); });
    const bool flush_returned = blocked_flush.wait_for(2s) == std::future_status::ready;
    out.start_reading(); // lets a flush that kept waiting return
    EXPECT_TRUE(flush_returned) << "zulo_lines_flush(100) waited past 2 s for a blocked output";
    EXPECT_EQ(blocked_flush.get(), -1);
    const int drained = zulo_lines_flush(5000); // the lane has room again
    zulo::defer_puts(zulo::Lane::realtime, &client, "last");
    const int flushed = zulo_lines_flush(5000);
    const std::vector<std::string> lines = lines_of(out.finish());

    EXPECT_EQ(drained, 0);
    EXPECT_EQ(flushed, 0);
    const uint64_t dropped = client.stats.lines_dropped;
    EXPECT_GT(dropped, 0u);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "last");
    const std::string report = lines[lines.size() - 2];
    const std::vector<std::string> m = dropped_line.match(report);
    ASSERT_FALSE(m.empty()) << report;
    EXPECT_EQ(std::stoull(m[1]), dropped);
    // Before the report: lines 0, 1, 2, ... with none missing, then the drops.
    const size_t kept = lines.size() - 2;
    for (size_t i = 0; i < kept; i++)
        ASSERT_EQ(lines[i], "line " + std::to_string(i));
    EXPECT_EQ(kept + dropped, sent);
}

// Producers on every lane at once, two of them on the same lane (a host's
// misuse: the second finds the token taken and drops its line, counted).
// Each producer's lines come out whole and in its order; each line is
// either written or counted as dropped.
TEST(DeferredLines, ProducersOnEveryLaneAtOnce)
{
    constexpr int per_thread = 20000;
    const zulo::Lane lanes[] = {zulo::Lane::realtime, zulo::Lane::realtime, zulo::Lane::client_lock,
                                zulo::Lane::loop_lock};
    constexpr int producers = sizeof lanes / sizeof lanes[0];
    zulopw_client clients[producers]{};
    PipeStdout out(1 << 16);
    out.start_reading();
    std::vector<std::thread> threads;
    for (int t = 0; t < producers; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < per_thread; i++)
                zulo::defer_printf(lanes[t], &clients[t], "producer %d line %d\n", t, i);
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(zulo_lines_flush(5000), 0);
    const std::vector<std::string> lines = lines_of(out.finish());

    const TextPattern producer_line(R"(producer (\d) line (\d+))");
    std::vector<int> next(producers, 0), seen(producers, 0);
    for (const std::string &line : lines) {
        if (!dropped_line.match(line).empty())
            continue;
        const std::vector<std::string> m = producer_line.match(line);
        ASSERT_FALSE(m.empty()) << "not a whole line: '" << line << "'";
        const int t = std::stoi(m[1]), i = std::stoi(m[2]);
        ASSERT_LT(t, producers);
        EXPECT_GE(i, next[t]) << "producer " << t << " out of order";
        next[t] = i + 1;
        seen[t]++;
    }
    for (int t = 0; t < producers; t++)
        EXPECT_EQ(uint64_t(seen[t]) + clients[t].stats.lines_dropped, uint64_t(per_thread)) << "producer " << t;
}

} // namespace
