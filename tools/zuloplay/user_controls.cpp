// SPDX-License-Identifier: MIT
#include "user_controls.h"

#include "driver_common.h"

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

// The handler only raises these counters; the drivers' loop compares them with the seen values,
// which the handler never touches.
volatile sig_atomic_t pause_requests = 0;
volatile sig_atomic_t flush_requests = 0;
sig_atomic_t pause_seen = 0, flush_seen = 0;
bool is_paused = false;
uint64_t flushed = 0;

void on_control_signal(int sig)
{
    if (sig == SIGUSR1)
        pause_requests = pause_requests + 1;
    else
        flush_requests = flush_requests + 1;
}

} // namespace

void install_control_handlers()
{
    struct sigaction sa {};
    sa.sa_handler = on_control_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &sa, nullptr);
    sigaction(SIGUSR2, &sa, nullptr);
}

namespace play {

bool hold_while_paused(zulopw_client *client)
{
    // Copied once, so a signal arriving during this call is left for the next turn.
    const sig_atomic_t pauses = pause_requests, flushes = flush_requests;
    // Only an odd number of new requests toggles: three pause once, two cancel out.
    if ((pauses - pause_seen) % 2) {
        const int rc = zulopw_pause(client, !is_paused);
        if (rc == 0)
            is_paused = !is_paused;
        else
            fprintf(stderr, "\nzuloplay: cannot %s: %s\n", is_paused ? "resume" : "pause", strerror(-rc));
    }
    // Moves on even when zulopw_pause failed, so a refused request is not retried.
    pause_seen = pauses;
    if (flushes != flush_seen) {
        const int32_t dropped = zulopw_flush(client);
        if (dropped > 0)
            flushed += uint64_t(dropped);
    }
    flush_seen = flushes;
    // Waits 20 ms, so a paused driver does not spin.
    if (is_paused)
        sleep_until(now_ns() + 20'000'000);
    return is_paused;
}

bool paused() { return is_paused; }

uint64_t flushed_frames() { return flushed; }

} // namespace play
