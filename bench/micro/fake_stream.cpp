// SPDX-License-Identifier: MIT
#include "fake_stream.h"

#include <spa/buffer/buffer.h>
#include <spa/utils/ringbuffer.h>

#include <vector>

namespace {

// Circulates a fixed set of stream buffers between two threads by passing slot ids, not memory. A
// reset puts the ids in the free queue; dequeue pops one, queue pushes it to the filled queue, and
// graph_take moves it back. The slots and queues are globals shared by every caller, so reset must
// run while neither thread is using them.
constexpr uint32_t max_buffers = 16; // a power of two: the index rings below wrap with a mask

struct Slot {
    pw_buffer pw{};
    spa_buffer spa{};
    spa_data data{};
    spa_chunk chunk{};
    std::vector<uint8_t> memory;
};

// Buffer ids in a ring: one thread pushes, another pops.
struct IdQueue {
    spa_ringbuffer ring = SPA_RINGBUFFER_INIT();
    uint32_t ids[max_buffers]{};

    void clear() { spa_ringbuffer_init(&ring); }
    void push(uint32_t id)
    {
        uint32_t index;
        spa_ringbuffer_get_write_index(&ring, &index);
        // No check for a full ring is needed while each id sits in at most one queue. The index
        // runs on past the array and is masked: 17 & 15 gives entry 1.
        ids[index & (max_buffers - 1)] = id;
        // Publishes the id only after it is stored, so the consumer cannot read a stale entry.
        spa_ringbuffer_write_update(&ring, int32_t(index + 1));
    }
    bool pop(uint32_t &id)
    {
        uint32_t index;
        if (spa_ringbuffer_get_read_index(&ring, &index) < 1)
            return false;
        id = ids[index & (max_buffers - 1)];
        spa_ringbuffer_read_update(&ring, int32_t(index + 1));
        return true;
    }
    bool empty()
    {
        uint32_t index;
        return spa_ringbuffer_get_read_index(&ring, &index) < 1;
    }
};

Slot slots[max_buffers];
IdQueue free_queue;
IdQueue filled_queue;
int stream_marker;

} // namespace

void fake_stream::reset(uint32_t buffers, uint32_t maxsize, uint32_t requested)
{
    free_queue.clear();
    filled_queue.clear();
    for (uint32_t id = 0; id < buffers && id < max_buffers; id++) {
        Slot &s = slots[id];
        s.memory.assign(maxsize, 0);
        s.data = spa_data{};
        s.data.type = SPA_DATA_MemPtr;
        // Taken after assign, which may reallocate the memory.
        s.data.data = s.memory.data();
        s.data.maxsize = maxsize;
        s.data.chunk = &s.chunk;
        s.spa = spa_buffer{};
        s.spa.n_datas = 1;
        s.spa.datas = &s.data;
        s.pw = pw_buffer{};
        s.pw.buffer = &s.spa;
        // Lets pw_stream_queue_buffer get from the pw_buffer back to its slot.
        s.pw.user_data = &s;
        s.pw.requested = requested;
        free_queue.push(id);
    }
}

pw_stream *fake_stream::handle() { return reinterpret_cast<pw_stream *>(&stream_marker); }

bool fake_stream::graph_take()
{
    uint32_t id;
    if (!filled_queue.pop(id))
        return false;
    free_queue.push(id);
    return true;
}

bool fake_stream::free_available() { return !free_queue.empty(); }

extern "C" pw_buffer *pw_stream_dequeue_buffer(pw_stream *)
{
    uint32_t id;
    if (!free_queue.pop(id))
        return nullptr;
    return &slots[id].pw;
}

extern "C" int pw_stream_queue_buffer(pw_stream *, pw_buffer *buffer)
{
    // The slot's distance from the array start is its id: &slots[3] - slots is 3.
    filled_queue.push(uint32_t(static_cast<Slot *>(buffer->user_data) - slots));
    return 0;
}
