// SPDX-License-Identifier: MIT
// The ways of handing one block from a host thread to a realtime thread that
// the block-cost benchmarks compare: the library's profiles and direct path,
// and two references that use no library at all.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One block of interleaved S16 (or F32: sample_bytes 4): frames of channels
// samples. The graph's period is one block at 44100 Hz.
struct BlockShape {
    uint32_t frames = 64;
    uint32_t channels = 2;
    uint32_t sample_bytes = 2;
    uint32_t stride() const { return channels * sample_bytes; }
    uint32_t bytes() const { return frames * stride(); }
};

class Transfer {
public:
    virtual ~Transfer() = default;
    // Host thread: returns once the next block may go. Kept out of the timed
    // section, so that a figure is the cost of the hand-over, not the wait
    // for the realtime side's turn.
    virtual void wait_turn() = 0;
    // Host thread, timed: get, write the block, release.
    virtual void put_block(const uint8_t *block) = 0;
    // Realtime thread: one graph cycle.
    virtual void cycle() = 0;
    // Host thread, after the realtime thread was told to stop: ends its waits.
    virtual void finish() {}
    // Blocks put in one turn, timed together. The references take a batch, so
    // that their time (a few ns a block) stands well above the clock's
    // resolution; the library's profiles hand over one block a turn.
    virtual uint32_t batch() const { return 1; }
};

struct TransferKind {
    std::string name; // as shown in the report
    std::string note; // what the timed section does
    std::unique_ptr<Transfer> (*make)(const BlockShape &);
};

// Every kind, in report order: the floor (memcpy), spa_ringbuffer, then the
// library's profiles and its direct path. "timer" is the empty section: its
// figure is the cost of reading the clock around a block.
const std::vector<TransferKind> &transfer_kinds();
