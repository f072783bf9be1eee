// SPDX-License-Identifier: MIT
// A host that plays a known pattern through the active profile, paced as a
// real host of that profile would be.
#pragma once

#include <zuloton-pw/zuloton-pw.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace e2e {

enum class Pacing {
    LockStep, // notif_spice, signal_spice: one block per get; the get waits for the cycle
    Clock,    // notif_callback: a few periods pending, kept by the monotonic clock
    Lead,     // twin_cursor: a steady lead of a few periods over the read cursor
    Preloaded // audio_format: the pattern sits in the loop before the start
};

// How much a host writes at a time, and how far ahead it keeps.
enum class Sizing {
    Fpc,      // blocks of fpc frames; kPendingMs / kLeadMs ahead (below)
    NextCycle // blocks of zulopw_next_cycle_frames; that much and a period more ahead
};

struct HostRun {
    size_t committed = 0; // frames released to the library
    bool refused = false; // a get returned null
    size_t overtaken = 0; // Lead: frames the reader passed before the host wrote them
    size_t most_pending = 0; // LockStep: frames pending at a get, at most
    size_t most_demand = 0;  // zulopw_next_cycle_frames at a get, at most
    size_t largest_block = 0; // frames of the longest release
};

// A Clock host keeps this many periods pending and a Lead host this many
// ahead of the reader, and at least kPendingMs / kLeadMs: at 64 frames three
// periods are 4 ms, less than a host thread of ordinary priority may wait
// for a core on a busy machine. Pending audio stays below the 5000 bytes
// over which a cycle warns; a ring has no such limit.
constexpr int kLeadPeriods = 3;
constexpr int kPendingMs = 20;
constexpr int kLeadMs = 50;

// For Preloaded: the pattern goes where the cycles after zulopw_start read
// it. The start puts the read cursor one period before `capacity`; it reads
// on through the room past `capacity` to the end of the allocation, then
// from the start of sbuf (ZULOPW_LOOP_BYTES, the whole allocation, is one
// loop). A pattern longer than the loop is cut to it.
void preload_loop(zulopw_client *client, const std::vector<int16_t> &pattern);

// Plays pattern (interleaved, the client's channels) on a started client and
// returns once it is all committed (Preloaded: played), a get refused, or
// *stop became true.
HostRun play(zulopw_client *client, Pacing pacing, const std::vector<int16_t> &pattern,
             const std::atomic<bool> *stop = nullptr, Sizing sizing = Sizing::Fpc);

} // namespace e2e
