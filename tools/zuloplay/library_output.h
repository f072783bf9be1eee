// SPDX-License-Identifier: MIT
// The library prints its diagnostics as lines on standard output, zuloplay
// its own on standard error, so that the two never mix.
#pragma once

#include <string>

// Collects what the library prints during one call, so that zuloplay can
// quote the reason of a refusal. The lines are passed on to standard output
// when the capture ends.
class LibraryLines {
public:
    LibraryLines();
    ~LibraryLines();
    LibraryLines(const LibraryLines &) = delete;
    LibraryLines &operator=(const LibraryLines &) = delete;

    // Ends the capture and returns what was printed.
    std::string end();

private:
    int saved_stdout_ = -1;
    int pipe_read_ = -1;
};

// Sends the library's lines to /dev/null for the rest of the run (--quiet).
void hide_library_lines();

// The last non-empty line of a text, without its newline.
std::string last_line(const std::string &text);
