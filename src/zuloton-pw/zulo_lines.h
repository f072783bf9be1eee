// SPDX-License-Identifier: MIT
// The library's lines on standard output, by the two routes they take.
//
// Deferred: lines of the realtime thread, and lines a thread prints while it
// holds a lock the realtime thread (or teardown) may wait for, go into a
// lock-free queue; one writer thread of the library's writes them out. The
// producing side allocates nothing and never waits; its one system call is
// the futex wake of a writer that sleeps for want of lines (the first line
// of a burst), so a standard output that blocks or fails holds up nobody but
// the writer.
//
// Immediate: every other line is printed on the calling (host) thread through
// stdio, in order with the host's own output, with SIGPIPE blocked around the
// call and a SIGPIPE that the call raised consumed: a reader that went away
// never kills the host through a line of ours.
#pragma once

#include <zuloton-pw/zuloton-pw.h>

#include <cstdint>
#include <pthread.h>

namespace zulo {

// Who queues a deferred line. Each lane is a single-producer ring: a producer
// takes the lane's token without waiting, and a line that finds the token
// taken (two producers at once, a host's misuse) is dropped and counted like
// one that finds the lane full.
enum class Lane : uint8_t {
    realtime,    // process and notify callbacks
    client_lock, // a host thread that holds the client's lock
    loop_lock,   // the thread loop's own thread, or a host holding its lock (the direct path)
    host,        // immediate lines while a line handler is set (producers take a mutex first)
};
constexpr int lane_count = 4;

// One argument of a deferred line: the formats know %d, %u, %s and %%.
struct LineArg {
    enum Kind : uint8_t { none, signed_int, unsigned_int, text } kind = none;
    union {
        int64_t i;
        uint64_t u;
        const char *s;
    };
    LineArg() : i(0) {}
    LineArg(int32_t v) : kind(signed_int), i(v) {}
    LineArg(uint32_t v) : kind(unsigned_int), u(v) {}
    LineArg(uint64_t v) : kind(unsigned_int), u(v) {}
    LineArg(const char *v) : kind(text), s(v) {}
};

// Formats into out (at most cap - 1 characters and a terminator, cut at a
// whole character) and returns the length. Realtime safe.
uint32_t format_line(char *out, uint32_t cap, const char *format, const LineArg *args, int n);

// Realtime safe. Queues the formatted text (which carries its own "\n") on
// the lane; a line that cannot be queued counts in client->stats.lines_dropped
// (client may be null) and in the report line that the lane's next queued
// line is preceded by.
void defer_formatted(Lane lane, zulopw_client *client, const char *format, const LineArg *args, int n);

// printf-like and puts-like forms of defer_formatted.
template <typename... A> void defer_printf(Lane lane, zulopw_client *client, const char *format, A... args)
{
    const LineArg list[] = {LineArg(args)..., LineArg()};
    defer_formatted(lane, client, format, list, int(sizeof...(args)));
}
void defer_puts(Lane lane, zulopw_client *client, const char *text);

// Realtime safe. Queues "<prefix><strerror(error)>\n"; the writer looks the
// error's text up, since strerror is not realtime safe.
void defer_error(Lane lane, zulopw_client *client, const char *prefix, int error);

// A line's kind and severity, from its text (zulo_line_kinds.cpp), for the
// handler that is told them. Any thread; no allocation.
struct LineClass {
    zulo_line_kind kind;
    zulopw_severity severity;
};
LineClass classify_line(const char *line);

// Starts a thread of the library's (the writer, the event thread) at normal
// priority with every signal blocked, named `name`; false when it cannot.
bool start_library_thread(pthread_t &thread, void *(*run)(void *), const char *name);

// Host thread: starts this process's writer thread unless it runs already.
void start_writer();

// Host thread, once no other thread queues on the realtime lane (after the
// stream is gone): queues the lane's report of dropped lines, if one is owed.
void report_realtime_drops();

// True while the host's line handler takes the lines (any thread).
bool line_handler_set();
// Host thread, a handler set: queues an immediate line (len bytes, its own
// "\n" included) behind the deferred lines queued before it.
void queue_immediate(const char *text, uint32_t len);

// Immediate lines (host threads): puts and printf with SIGPIPE kept away;
// while a line handler is set, queued for it instead (queue_immediate).
void say(const char *text);
void sayf(const char *format, ...) __attribute__((format(printf, 1, 2)));
// fflush(stdout), the same way.
void flush_stdout();

} // namespace zulo
