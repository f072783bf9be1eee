// SPDX-License-Identifier: MIT
// Immediate lines on a host's thread. stdio keeps them in order with the
// host's own output, and each is flushed within the call: no line of ours
// waits in stdio's buffer for a later write of the host's (or the one at
// exit) to meet a reader gone away. Such a write raises SIGPIPE, which is
// blocked for the call and, if the call raised it, consumed, so the host's
// own disposition of SIGPIPE never sees a line of ours. While the host's
// line handler takes the lines, they are queued for the library's writer
// thread instead, behind the deferred lines queued before them.
#include "zulo_lines.h"

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <pthread.h>

namespace {

class SigpipeHeld {
public:
    SigpipeHeld()
    {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &saved_);
        was_pending_ = pending();
    }
    ~SigpipeHeld()
    {
        // One that was pending before the call is the host's; leave it.
        if (!was_pending_ && pending()) {
            const timespec now{0, 0};
            sigtimedwait(&pipe_, nullptr, &now);
        }
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    SigpipeHeld(const SigpipeHeld &) = delete;
    SigpipeHeld &operator=(const SigpipeHeld &) = delete;

private:
    static bool pending()
    {
        sigset_t set;
        return sigpending(&set) == 0 && sigismember(&set, SIGPIPE) == 1;
    }
    sigset_t pipe_, saved_;
    bool was_pending_ = false;
};

} // namespace

void zulo::say(const char *text)
{
    if (zulo::line_handler_set()) {
        char line[1024];
        const int n = snprintf(line, sizeof line, "%s\n", text);
        zulo::queue_immediate(line, n < int(sizeof line) ? uint32_t(n) : sizeof line - 1);
        return;
    }
    SigpipeHeld held;
    puts(text);
    fflush(stdout);
}

void zulo::sayf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    if (zulo::line_handler_set()) {
        char line[1024];
        const int n = vsnprintf(line, sizeof line, format, args);
        va_end(args);
        if (n > 0)
            zulo::queue_immediate(line, n < int(sizeof line) ? uint32_t(n) : sizeof line - 1);
        return;
    }
    SigpipeHeld held;
    vprintf(format, args);
    va_end(args);
    fflush(stdout);
}

void zulo::flush_stdout()
{
    SigpipeHeld held;
    fflush(stdout);
}
