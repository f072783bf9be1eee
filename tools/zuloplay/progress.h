// SPDX-License-Identifier: MIT
// What zuloplay tells the user, on standard error: a progress line while it
// plays (on a terminal only) and a summary at the end.
#pragma once

#include <zuloton-pw/zuloton-pw.h>

#include <cstdint>
#include <string>

class Progress {
public:
    Progress(std::string route, uint64_t total_frames, int rate);

    // Redraws the line (time played of the total, the route, the delay
    // until a frame written now is heard, or "paused", the warnings so far),
    // at most ten times a second and only on a terminal.
    void update(const zulopw_client *client, uint64_t frames_done, uint64_t stale_frames);
    // Removes the line before other output.
    void clear();

private:
    std::string route_;
    uint64_t total_;
    int rate_;
    bool on_terminal_;
    int64_t next_draw_ns_ = 0;
    size_t drawn_ = 0;
};

// How a run ended, for the summary.
struct RunReport {
    std::string file;
    std::string route;           // "notif_spice", or "the direct path"
    uint64_t total_frames = 0;
    uint64_t frames_written = 0; // of the file
    uint64_t stale_frames = 0;   // cursor profiles: what the reader reached before the writer
    uint64_t flushed_frames = 0; // pending frames dropped by flushes (SIGUSR2)
    zulopw_stats stats{};
    bool direct = false;         // the library's process callback was replaced: its counters stand still
    int rate = 0;
    std::string ending;          // "to the end", "interrupted", or the failure
};

void print_summary(const RunReport &r);

// What a listener could hear, by kind, e.g. "2 empty cycles (silence), 1 of
// them after a late host turn", or "none"; and the warnings no listener
// hears (late turns the host caught up, audio piling up).
std::string warnings_text(const zulopw_stats &s, uint64_t stale_frames);
std::string unheard_text(const zulopw_stats &s);
