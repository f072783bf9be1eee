// SPDX-License-Identifier: MIT
// What the next cycle will take: the figure behind the lock-step turns and
// zulopw_next_cycle_frames.
//
// PipeWire sets a playback buffer's `requested` to the frames the graph
// wants this cycle; through the resampler it alternates (58 and 59 of a
// 44100 Hz client on a 48000 Hz graph of 64), so the larger of the last two
// cycles stands for the next one. A host that writes that much never leaves
// a cycle short while the graph keeps its rate and quantum, and the turn
// rule (a turn lasts until a cycle's demand is pending) never hands two
// turns for one cycle. Two cycles further apart than that rounding are a
// change of quantum: the last one alone then stands for the next, so the
// figure follows a quantum that falls as promptly as one that rises.
//
// A cycle that got fewer frames than it asked for is followed, within the
// same graph cycle, by a call for the rest (PipeWire's converter fills its
// quantum: 1024 asked, 960 given, then 64). That call is no new quantum:
// taken for one, it would make the next cycle's demand 64, the turn would
// bring too little, and every cycle after would be split the same way.
#include "zulo_internal.h"

#include <atomic>

namespace {

// One client per process: the slot belongs to the record whose cycle ran
// last. Written by the thread that runs the cycles (the realtime thread, or
// the direct path's host), read by any thread; the three values may be read
// a cycle apart, which an estimate tolerates.
struct DemandSlot {
    std::atomic<const zulopw_client *> client{nullptr};
    std::atomic<uint32_t> last{0};
    std::atomic<uint32_t> before{0};
    std::atomic<uint32_t> short_by{0}; // frames the last call asked for and did not get
};

DemandSlot slot;

} // namespace

void zulo::note_cycle(const zulopw_client *client, uint32_t frames, uint32_t taken)
{
    const uint32_t short_by = slot.short_by.load(std::memory_order_relaxed);
    slot.short_by.store(taken < frames ? frames - taken : 0, std::memory_order_relaxed);
    if (slot.client.load(std::memory_order_relaxed) != client) {
        slot.before.store(frames, std::memory_order_relaxed);
        slot.last.store(frames, std::memory_order_relaxed);
        slot.client.store(client, std::memory_order_release);
        return;
    }
    if (short_by && frames <= short_by + 2) // the rest of the last cycle (give or take the resampler's rounding)
        return;
    slot.before.store(slot.last.load(std::memory_order_relaxed), std::memory_order_relaxed);
    slot.last.store(frames, std::memory_order_relaxed);
}

void zulo::forget_cycles(const zulopw_client *client)
{
    const zulopw_client *expected = client;
    slot.client.compare_exchange_strong(expected, nullptr);
}

namespace {

// The resampler's rounding (one frame), and a drift of its rate while it
// follows another clock (a fraction of a percent), keep two cycles of one
// quantum this close.
bool same_quantum(uint32_t a, uint32_t b)
{
    const uint32_t larger = a > b ? a : b, smaller = a > b ? b : a;
    return larger - smaller <= 2 + larger / 128;
}

} // namespace

uint32_t zulo::last_cycle_frames(const zulopw_client *client)
{
    return slot.client.load(std::memory_order_acquire) == client ? slot.last.load(std::memory_order_relaxed) : 0;
}

uint32_t zulo::next_cycle_frames(const zulopw_client *client)
{
    if (slot.client.load(std::memory_order_acquire) == client) {
        const uint32_t last = slot.last.load(std::memory_order_relaxed);
        const uint32_t before = slot.before.load(std::memory_order_relaxed);
        const uint32_t frames = same_quantum(last, before) && before > last ? before : last;
        if (frames)
            return frames;
    }
    // No cycle ran yet: the period the client asked the graph for.
    return client->format && client->format->fpc > 0 ? uint32_t(client->format->fpc) : 0;
}

int32_t zulopw_next_cycle_frames(const zulopw_client *client)
{
    if (!client) {
        zulo::say("zulopw_next_cycle_frames: no client");
        return 0;
    }
    if (!client->format)
        return 0; // destroyed
    return int32_t(zulo::next_cycle_frames(client));
}
