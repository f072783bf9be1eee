// SPDX-License-Identifier: MIT
// The ways of handing one block from a host thread to a realtime thread that
// the block-cost benchmarks compare: the library's profiles and direct path,
// and two references that use no library at all.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

constexpr uint32_t block_frames = 64;
constexpr uint32_t block_stride = 4; // stereo S16
constexpr uint32_t block_bytes = block_frames * block_stride;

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
};

struct TransferKind {
    std::string name; // as shown in the report
    std::string note; // what the timed section does
    std::unique_ptr<Transfer> (*make)();
};

// Every kind, in report order: the floor (memcpy), spa_ringbuffer, then the
// library's profiles and its direct path. "timer" is the empty section: its
// figure is the cost of reading the clock around a block.
const std::vector<TransferKind> &transfer_kinds();
