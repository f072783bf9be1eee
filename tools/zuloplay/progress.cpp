// SPDX-License-Identifier: MIT
#include "progress.h"

#include "driver_common.h"
#include "event_news.h"
#include "user_controls.h"

#include <unistd.h>

#include <cstdio>

namespace {

// Minutes and seconds with one decimal: 3000000 frames at 48000 Hz are 62.5 s, so the text is
// "1:02.5". Minutes do not roll over into hours, and a position of 61 minutes reads "61:00.0".
std::string clock_text(uint64_t frames, int rate)
{
    const double s = double(frames) / rate;
    char text[32];
    snprintf(text, sizeof text, "%d:%04.1f", int(s) / 60, s - 60 * (int(s) / 60));
    return text;
}

std::string ms_text(uint64_t frames, int rate)
{
    char text[32];
    snprintf(text, sizeof text, "%.1f ms", 1000.0 * double(frames) / rate);
    return text;
}

// "  delay 42.1 ms": when a frame written now is heard; "  paused" while paused.
std::string delay_text(const zulopw_client *client)
{
    // The pause is checked first, so a paused client shows no delay figure.
    if (play::paused())
        return "  paused";
    zulopw_timing t;
    // Without a timing the piece is empty, and the progress line is still drawn, only without its
    // delay.
    if (zulopw_get_timing(client, &t) != 0)
        return "";
    char text[48];
    snprintf(text, sizeof text, "  delay %.1f ms", double(t.delay_ns) / 1e6);
    return text;
}

} // namespace

namespace {

// One count and the words that follow it in a warnings text.
struct Kind {
    uint64_t count;
    const char *name;
};

// Joins the kinds with a count above zero, in table order: counts 2, 0 and 1 give the first and
// third entries with a comma between. N is deduced from the array, so a table can grow without a
// separate length.
template <size_t N> std::string kinds_text(const Kind (&kinds)[N])
{
    std::string text;
    for (const Kind &k : kinds)
        if (k.count)
            text += (text.empty() ? "" : ", ") + std::to_string(k.count) + " " + k.name;
    return text.empty() ? "none" : text;
}

// A lock-step turn the host came late for costs a cycle when the next cycle
// then found nothing pending (an empty cycle: silence); otherwise the host
// caught up before it. An empty cycle has other causes too (the start, the
// end, a host that falls behind), so this is the most the late turns cost.
uint64_t late_cost(const zulopw_stats &s) { return s.host_late < s.overruns ? s.host_late : s.overruns; }

} // namespace

std::string warnings_text(const zulopw_stats &s, uint64_t stale_frames)
{
    // The order matters: "of them" refers to the empty cycles just before it. late_cost is at most
    // overruns, so that entry cannot appear without the one it refers to. With overruns 3 and
    // host_late 5 both entries show 3.
    const Kind kinds[] = {{s.overruns, "empty cycles (silence)"},
                          {late_cost(s), "of them after a late host turn"},
                          {s.lock_busy, "cycles silent while the lock was held"},
                          {s.out_of_buffers, "cycles without a stream buffer"},
                          {s.clamped, "blocks clamped to the write room"},
                          {stale_frames, "frames read before they were written"}};
    return kinds_text(kinds);
}

std::string unheard_text(const zulopw_stats &s)
{
    // The unsigned subtraction cannot wrap, because late_cost never exceeds host_late. With
    // host_late 5 and overruns 3, the 2 left over are listed here and the other 3 in
    // warnings_text.
    const Kind kinds[] = {{s.host_late - late_cost(s), "late host turns caught up before the next cycle"},
                          {s.underruns, "cycles with audio piling up (over 5000 bytes pending: latency, no gap)"},
                          {s.extreme_underruns, "releases with audio piling up"}};
    return kinds_text(kinds);
}

Progress::Progress(std::string route, uint64_t total_frames, int rate)
    : route_(std::move(route)), total_(total_frames), rate_(rate), on_terminal_(isatty(STDERR_FILENO) == 1)
{
}

void Progress::update(const zulopw_client *client, uint64_t frames_done, uint64_t stale_frames)
{
    const int64_t now = play::now_ns();
    if (!on_terminal_ || now < next_draw_ns_)
        return;
    // Counted from this draw rather than from the previous deadline, so a late call does not set
    // off a burst of redraws. The unit is nanoseconds: 100 ms.
    next_draw_ns_ = now + 100000000;
    // The position is capped at the total, so the clock on the left cannot run past the one on the
    // right.
    const std::string line = "  " + clock_text(frames_done < total_ ? frames_done : total_, rate_) + " / " +
                             clock_text(total_, rate_) + "  " + route_ + delay_text(client) + play::news_text() +
                             "  heard: " + warnings_text(play::stats_of(client), stale_frames);
    // Pads over a longer line drawn before.
    fprintf(stderr, "\r%-*s", int(drawn_), line.c_str());
    drawn_ = line.size();
}

void Progress::clear()
{
    // drawn_ is zero when no line was drawn, as when standard error is not a terminal, and then
    // nothing is printed. Otherwise that many blanks cover the line, and the last carriage return
    // leaves the cursor at its start.
    if (drawn_)
        fprintf(stderr, "\r%*s\r", int(drawn_), "");
    drawn_ = 0;
}

namespace {

// Losses of the server: those the library reconnected after, and one that
// lasted to the end.
void print_interruptions(const RunReport &r)
{
    // A client still disconnected in these statistics adds one loss that has no reconnect to
    // count: 2 reconnects and no connection make 3.
    const uint64_t losses = r.stats.reconnects + (r.stats.connected ? 0 : 1);
    fprintf(stderr, "  interruptions      %llu (server losses; %llu reconnected, %llu pending frames dropped)\n",
            (unsigned long long)losses, (unsigned long long)r.stats.reconnects,
            (unsigned long long)r.stats.dropped_frames);
}

} // namespace

// play_file calls this after it has destroyed the client, so the figures must come from the
// report; only the stream events are fetched from elsewhere.
void print_summary(const RunReport &r)
{
    fprintf(stderr, "zuloplay: %s: %s of %s through %s, %s\n", r.file.c_str(),
            clock_text(r.frames_written, r.rate).c_str(), clock_text(r.total_frames, r.rate).c_str(),
            r.route.c_str(), r.ending.c_str());
    fprintf(stderr, "  frames written     %llu of %llu\n", (unsigned long long)r.frames_written,
            (unsigned long long)r.total_frames);
    if (r.direct) {
        fprintf(stderr, "  cycles             not counted: the direct path replaces the library's process callback\n");
        print_interruptions(r);
        return;
    }
    fprintf(stderr, "  cycles             %llu\n", (unsigned long long)r.stats.cycles);
    fprintf(stderr, "  silence inserted   %llu frames (%s)\n", (unsigned long long)r.stats.silence_frames,
            ms_text(r.stats.silence_frames, r.rate).c_str());
    fprintf(stderr, "  warnings (heard)   %s\n", warnings_text(r.stats, r.stale_frames).c_str());
    fprintf(stderr, "  not heard          %s\n", unheard_text(r.stats).c_str());
    fprintf(stderr, "  stream events      %s\n", play::events_text().c_str());
    fprintf(stderr, "  dropped            %llu frames at the cap, %llu flushed\n",
            (unsigned long long)r.stats.capped_frames, (unsigned long long)r.flushed_frames);
    print_interruptions(r);
}
