// SPDX-License-Identifier: MIT
#include "transfers.h"

#include "fake_stream.h"

#include <zuloton-pw/zuloton-pw.h>
#include <spa/utils/ringbuffer.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace {

// Stream buffers as PipeWire gives them for this format: room for the
// largest quantum (8192 frames), a request for one period.
constexpr uint32_t stream_buffers = 4;
constexpr uint32_t stream_max_frames = 8192;

// Keeps the compiler from dropping a copy whose result nobody reads.
inline void benchmark_keep(void *p) { asm volatile("" : : "g"(p) : "memory"); }

// The host waits for its turn in a tight loop, as notif_spice's own get
// does: no system call comes between the wait and the timed section.
template <typename Pred> void spin_until(Pred ready)
{
    while (!ready()) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}

class Timer : public Transfer {
public:
    explicit Timer(const BlockShape &) {}
    void wait_turn() override {}
    void put_block(const uint8_t *) override {}
    void cycle() override {}
};

// The floor: the copy of the block alone, into memory of the host's own.
// In the paced mode the host still waits for each period's tick, so that it
// starts from the same state as the others.
// Blocks a turn of the references.
constexpr uint32_t reference_batch = 16;

class Memcpy : public Transfer {
public:
    explicit Memcpy(const BlockShape &shape) : bytes(shape.bytes()), out(size_t(bytes) * reference_batch) {}
    uint32_t batch() const override { return reference_batch; }
    void wait_turn() override
    {
        spin_until([&] { return ticks.load(std::memory_order_acquire) != seen; });
        seen = ticks.load(std::memory_order_acquire);
    }
    void put_block(const uint8_t *block) override
    {
        uint8_t *to = out.data() + size_t(next++ % reference_batch) * bytes;
        memcpy(to, block, bytes);
        benchmark_keep(to);
    }
    void cycle() override { ticks.fetch_add(1, std::memory_order_release); }

private:
    const uint32_t bytes;
    std::vector<uint8_t> out;
    alignas(64) std::atomic<uint64_t> ticks{0};
    uint64_t seen = 0;
    uint32_t next = 0;
};

// What a PipeWire user writes by hand: PipeWire's own lock-free ring, the
// host keeping at most two batches in it; a cycle takes a batch.
class SpaRing : public Transfer {
public:
    explicit SpaRing(const BlockShape &shape)
        : bytes(shape.bytes()), ring_size(ring_size_for(bytes * reference_batch)), data(ring_size),
          out(size_t(bytes) * reference_batch)
    {
        spa_ringbuffer_init(&ring);
    }
    uint32_t batch() const override { return reference_batch; }
    void wait_turn() override
    {
        spin_until([&] {
            uint32_t index;
            return spa_ringbuffer_get_write_index(&ring, &index) < int32_t(2 * bytes * reference_batch);
        });
    }
    void put_block(const uint8_t *block) override
    {
        uint32_t index;
        spa_ringbuffer_get_write_index(&ring, &index);
        spa_ringbuffer_write_data(&ring, data.data(), ring_size, index & (ring_size - 1), block, bytes);
        spa_ringbuffer_write_update(&ring, int32_t(index + bytes));
    }
    void cycle() override
    {
        uint32_t index;
        const int32_t filled = spa_ringbuffer_get_read_index(&ring, &index);
        if (filled < int32_t(bytes))
            return;
        const uint32_t take = std::min(uint32_t(filled) / bytes, reference_batch) * bytes;
        spa_ringbuffer_read_data(&ring, data.data(), ring_size, index & (ring_size - 1), out.data(), take);
        spa_ringbuffer_read_update(&ring, int32_t(index + take));
    }

private:
    // A power of two with room for the two blocks of lead and one more.
    static uint32_t ring_size_for(uint32_t bytes)
    {
        uint32_t size = 4096;
        while (size < 4 * bytes)
            size *= 2;
        return size;
    }
    const uint32_t bytes, ring_size;
    spa_ringbuffer ring;
    std::vector<uint8_t> data, out;
};

// A client record of the library's, built from its building blocks on the
// fake stream; the profile's process callback is the realtime side.
class Profile : public Transfer {
public:
    Profile(uint32_t id, const BlockShape &shape)
        : id(id), shape(shape), stream(int(stream_buffers), stream_max_frames * shape.stride(), false)
    {
        stream.set_requested(shape.frames);
        __atomic_store_n(&buffer_ready, 0, __ATOMIC_RELEASE);
        zuloexp_profile = id;
        zulo_config->fpc = int32_t(shape.frames);
        memset(&client, 0, sizeof client);
        spa_audio_info_raw info{};
        info.format = shape.sample_bytes == 4 ? SPA_AUDIO_FORMAT_F32_LE : SPA_AUDIO_FORMAT_S16_LE;
        info.rate = 44100;
        info.channels = shape.channels;
        zulopw_init_buffer(&client, info);
        const zuloexp_entry &row = zulo_experiment_dispatcher[id];
        pw_stream_events events{};
        events.process = row.process;
        if (row.callback)
            zulopw_init_events(&client, row.callback, &client, events);
        else
            zulopw_init_events(&client, on_notify, this, events);
        client.stream = stream.handle();
        zulopw_poll_start(&client); // no thread loop: only resets the cursors
    }
    ~Profile() override
    {
        zulopw_destroy_buffer(&client);
        memset(&client, 0, sizeof client);
    }
    void put_block(const uint8_t *block) override
    {
        memcpy(zulopw_get_buffer(&client), block, shape.bytes());
        zulopw_release_buffer(&client, int32_t(shape.frames));
        sent++;
    }
    void cycle() override
    {
        zulo_experiment_dispatcher[id].process(&client.stream);
        stream.graph_take();
    }
    void finish() override { __atomic_store_n(&client.stopping, 1, __ATOMIC_RELEASE); }

protected:
    uint64_t played_blocks() const
    {
        return __atomic_load_n(&client.stats.frames_played, __ATOMIC_RELAXED) / shape.frames;
    }

    const uint32_t id;
    const BlockShape shape;
    // Without recording: a queued buffer stays filled until the cycle takes it.
    fake::Stream stream;
    zulopw_client client;
    uint64_t sent = 0;
    std::atomic<uint64_t> notified{0};

private:
    // notif_callback's host callback: a count the host waits on.
    static void on_notify(void *self)
    {
        static_cast<Profile *>(self)->notified.fetch_add(1, std::memory_order_release);
    }
};

// notif_callback: one block after each cycle's notify.
class NotifCallback : public Profile {
public:
    explicit NotifCallback(const BlockShape &shape) : Profile(2, shape) {}
    void wait_turn() override
    {
        spin_until([&] { return notified.load(std::memory_order_acquire) != seen; });
        seen = notified.load(std::memory_order_acquire);
    }

private:
    uint64_t seen = 0;
};

// notif_spice and signal_spice: the realtime side's answer clears the flag;
// waiting for it here keeps that wait (which their get makes) out of the
// timed section.
class LockStep : public Profile {
public:
    LockStep(uint32_t id, const BlockShape &shape) : Profile(id, shape) {}
    void wait_turn() override
    {
        spin_until([] { return __atomic_load_n(&buffer_ready, __ATOMIC_ACQUIRE) == 0; });
    }
};

// twin_cursor: nothing paces the host, so it keeps two blocks ahead of the
// frames the realtime side played.
class TwinCursor : public Profile {
public:
    explicit TwinCursor(const BlockShape &shape) : Profile(5, shape) {}
    void wait_turn() override
    {
        spin_until([&] { return sent < played_blocks() + 2; });
    }
};

// The direct path: the host writes into a stream buffer itself; the graph
// side takes one filled buffer per cycle.
class Direct : public Profile {
public:
    explicit Direct(const BlockShape &shape) : Profile(2, shape) {}
    void wait_turn() override
    {
        spin_until([&] { return stream.free_available(); });
    }
    void put_block(const uint8_t *block) override
    {
        memcpy(zulopw_get_sbuf_spoofed_loop(&client, shape.frames), block, shape.bytes());
        zulopw_send_sbuf_spoofed_loop(&client, shape.frames);
    }
    void cycle() override { stream.graph_take(); }
};

template <typename T, auto... Args> std::unique_ptr<Transfer> make(const BlockShape &shape)
{
    return std::make_unique<T>(Args..., shape);
}

} // namespace

const std::vector<TransferKind> &transfer_kinds()
{
    static const std::vector<TransferKind> kinds = {
        {"timer", "two clock reads, nothing between", make<Timer>},
        {"memcpy (floor)", "memcpy of the block into the host's own memory", make<Memcpy>},
        {"spa_ringbuffer", "get_write_index, write_data, write_update", make<SpaRing>},
        {"notif_callback", "zulopw_get_buffer, memcpy, zulopw_release_buffer", make<NotifCallback>},
        {"notif_spice", "zulopw_get_buffer, memcpy, zulopw_release_buffer", make<LockStep, 3u>},
        {"signal_spice", "zulopw_get_buffer, memcpy, zulopw_release_buffer", make<LockStep, 4u>},
        {"twin_cursor", "zulopw_get_buffer, memcpy, zulopw_release_buffer", make<TwinCursor>},
        {"direct path", "zulopw_get_sbuf_spoofed_loop, memcpy, zulopw_send_sbuf_spoofed_loop", make<Direct>},
    };
    return kinds;
}
