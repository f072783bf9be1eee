// SPDX-License-Identifier: MIT
#include "event_news.h"

#include "driver_common.h"

#include <cstdio>
#include <mutex>

namespace {

constexpr int64_t fresh_ns = 3'000'000'000; // how long the progress line shows a piece of news

// Written by the event handler and read by the two text functions, each under the lock. An at_ns
// of 0 means that no event has been noted yet.
struct News {
    std::mutex lock;
    std::string last;
    int64_t at_ns = 0;
    unsigned falls = 0, returns = 0, moves = 0, refusals = 0;
} news;

// The text is formatted before the lock is taken, so the lock covers only the update. Kinds not
// listed return early and leave the last news as it was; a volume change becomes the last news but
// has no counter.
void on_event(const zulopw_event *e, void *)
{
    char text[256] = "";
    switch (e->kind) {
    case ZULOPW_EVENT_FALLEN: snprintf(text, sizeof text, "  stream fell (%s)", e->text); break;
    case ZULOPW_EVENT_REFUSED: snprintf(text, sizeof text, "  refused (%s)", e->text); break;
    case ZULOPW_EVENT_RECONNECTED:
        snprintf(text, sizeof text, "  back after %lld ms", (long long)e->value);
        break;
    case ZULOPW_EVENT_STREAM_MOVED: snprintf(text, sizeof text, "  moved to %s", e->text); break;
    case ZULOPW_EVENT_VOLUME_CHANGED:
        snprintf(text, sizeof text, "  volume %.0f %%%s", e->fvalue * 100.0, e->value ? " (muted)" : "");
        break;
    default: return;
    }
    std::lock_guard<std::mutex> hold(news.lock);
    news.last = text;
    news.at_ns = play::now_ns();
    // Each comparison adds 1 or 0, so at most one counter moves per event.
    news.falls += e->kind == ZULOPW_EVENT_FALLEN;
    news.refusals += e->kind == ZULOPW_EVENT_REFUSED;
    news.returns += e->kind == ZULOPW_EVENT_RECONNECTED;
    news.moves += e->kind == ZULOPW_EVENT_STREAM_MOVED;
}

std::string counted(unsigned n, const char *one, const char *many)
{
    return n ? std::to_string(n) + " " + (n == 1 ? one : many) : "";
}

} // namespace

void play::watch_events(zulopw_client *client) { zulopw_set_event_handler(client, on_event, nullptr); }

std::string play::news_text()
{
    std::lock_guard<std::mutex> hold(news.lock);
    // The test of at_ns keeps the time since 0 from passing as fresh news when the monotonic clock
    // itself still reads under three seconds.
    return news.at_ns && now_ns() - news.at_ns < fresh_ns ? news.last : "";
}

std::string play::events_text()
{
    std::lock_guard<std::mutex> hold(news.lock);
    std::string text;
    // Counters at zero give empty parts, which are skipped so that no stray comma appears: one
    // fall and two moves read "1 fall, 2 moves".
    for (const std::string &part : {counted(news.falls, "fall", "falls"), counted(news.returns, "return", "returns"),
                                    counted(news.moves, "move", "moves"), counted(news.refusals, "refusal", "refusals")})
        if (!part.empty())
            text += (text.empty() ? "" : ", ") + part;
    return text.empty() ? "none" : text;
}
