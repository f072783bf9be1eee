// SPDX-License-Identifier: MIT
#include "library_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

// Captures standard output by putting a pipe in place of its descriptor; end() restores the saved
// descriptor, drains the pipe and prints the text again where it was meant to go. Both ends flush
// stdio around the switch, so that text printed earlier stays out of the capture and text printed
// during it gets in. The descriptor belongs to the whole process, so whatever any thread prints
// meanwhile is captured too.
LibraryLines::LibraryLines()
{
    int fds[2];
    fflush(stdout);
    if (pipe2(fds, O_CLOEXEC) != 0)
        return; // no capture: the lines go straight to standard output
    // A full pipe drops lines instead of blocking the library.
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    saved_stdout_ = dup(STDOUT_FILENO);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    pipe_read_ = fds[0];
}

LibraryLines::~LibraryLines()
{
    end();
}

std::string LibraryLines::end()
{
    std::string text;
    // A capture that never began stops here, and so does a second call, such as the destructor's
    // after an explicit end().
    if (saved_stdout_ < 0)
        return text;
    fflush(stdout);
    dup2(saved_stdout_, STDOUT_FILENO); // closes the pipe's last write end
    close(saved_stdout_);
    saved_stdout_ = -1;
    char buf[4096];
    // A pipe reports its end only when no write end is open, so standard output has to be restored
    // before this loop or it would block.
    for (ssize_t n; (n = read(pipe_read_, buf, sizeof buf)) > 0;)
        text.append(buf, size_t(n));
    close(pipe_read_);
    pipe_read_ = -1;
    fputs(text.c_str(), stdout);
    fflush(stdout);
    return text;
}

void hide_library_lines()
{
    fflush(stdout);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
}

std::string last_line(const std::string &text)
{
    // For "one\ntwo\n\n" the last character that is no newline is at 6 and the newline before it
    // at 3, so three characters from 4 on give "two". Text of newlines alone gives an empty
    // string.
    size_t end = text.find_last_not_of('\n');
    if (end == std::string::npos)
        return {};
    const size_t start = text.rfind('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}
