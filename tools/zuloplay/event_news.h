// SPDX-License-Identifier: MIT
// The library's events as zuloplay shows them: the progress line names the
// last move, fall or return for a few seconds, and the summary counts them.
#pragma once

#include <zuloton-pw/zuloton-pw.h>

#include <string>

namespace play {

// Sets zuloplay's event handler on the client (before its start).
void watch_events(zulopw_client *client);
// "  moved to NAME" and the like while the news is fresh, else "".
std::string news_text();
// The stream's events of the run, e.g. "1 fall, 1 return, 2 moves", or "none".
std::string events_text();

} // namespace play
