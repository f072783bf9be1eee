// SPDX-License-Identifier: MIT
#include "transfers.h"

#include "fake_stream.h"

#include <zuloton-pw/zuloton-pw.h>
#include <spa/utils/ringbuffer.h>

#include <atomic>
#include <cstring>

namespace {

// Stream buffers as PipeWire gives them for this format: room for the
// largest quantum (8192 frames), a request for one period.
constexpr uint32_t stream_buffers = 4;
constexpr uint32_t stream_maxsize = 8192 * block_stride;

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
    void wait_turn() override {}
    void put_block(const uint8_t *) override {}
    void cycle() override {}
};

// The floor: the copy of the block alone, into memory of the host's own.
// In the paced mode the host still waits for each period's tick, so that it
// starts from the same state as the others.
class Memcpy : public Transfer {
public:
    void wait_turn() override
    {
        spin_until([&] { return ticks.load(std::memory_order_acquire) != seen; });
        seen = ticks.load(std::memory_order_acquire);
    }
    void put_block(const uint8_t *block) override
    {
        memcpy(out, block, block_bytes);
        benchmark_keep(out);
    }
    void cycle() override { ticks.fetch_add(1, std::memory_order_release); }

private:
    alignas(64) uint8_t out[block_bytes];
    alignas(64) std::atomic<uint64_t> ticks{0};
    uint64_t seen = 0;
};

// What a PipeWire user writes by hand: PipeWire's own lock-free ring, the
// host keeping at most two blocks in it.
class SpaRing : public Transfer {
public:
    SpaRing() { spa_ringbuffer_init(&ring); }
    void wait_turn() override
    {
        spin_until([&] {
            uint32_t index;
            return spa_ringbuffer_get_write_index(&ring, &index) < int32_t(lead_bytes);
        });
    }
    void put_block(const uint8_t *block) override
    {
        uint32_t index;
        spa_ringbuffer_get_write_index(&ring, &index);
        spa_ringbuffer_write_data(&ring, data, ring_size, index & (ring_size - 1), block, block_bytes);
        spa_ringbuffer_write_update(&ring, int32_t(index + block_bytes));
    }
    void cycle() override
    {
        uint32_t index;
        if (spa_ringbuffer_get_read_index(&ring, &index) < int32_t(block_bytes))
            return;
        spa_ringbuffer_read_data(&ring, data, ring_size, index & (ring_size - 1), out, block_bytes);
        spa_ringbuffer_read_update(&ring, int32_t(index + block_bytes));
    }

private:
    static constexpr uint32_t ring_size = 4096;
    static constexpr uint32_t lead_bytes = 2 * block_bytes;
    spa_ringbuffer ring;
    alignas(64) uint8_t data[ring_size];
    alignas(64) uint8_t out[block_bytes];
};

// A client record of the library's, built from its building blocks on the
// fake stream; the profile's process callback is the realtime side.
class Profile : public Transfer {
public:
    explicit Profile(uint32_t id) : id(id)
    {
        stream.set_requested(block_frames);
        __atomic_store_n(&buffer_ready, 0, __ATOMIC_RELEASE);
        zuloexp_profile = id;
        memset(&client, 0, sizeof client);
        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_S16_LE;
        info.rate = 44100;
        info.channels = 2;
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
        memcpy(zulopw_get_buffer(&client), block, block_bytes);
        zulopw_release_buffer(&client, int32_t(block_frames));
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
        return __atomic_load_n(&client.stats.frames_played, __ATOMIC_RELAXED) / block_frames;
    }

    const uint32_t id;
    // Without recording: a queued buffer stays filled until the cycle takes it.
    fake::Stream stream{int(stream_buffers), stream_maxsize, false};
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
    NotifCallback() : Profile(2) {}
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
    explicit LockStep(uint32_t id) : Profile(id) {}
    void wait_turn() override
    {
        spin_until([] { return __atomic_load_n(&buffer_ready, __ATOMIC_ACQUIRE) == 0; });
    }
};

// twin_cursor: nothing paces the host, so it keeps two blocks ahead of the
// frames the realtime side played.
class TwinCursor : public Profile {
public:
    TwinCursor() : Profile(5) {}
    void wait_turn() override
    {
        spin_until([&] { return sent < played_blocks() + 2; });
    }
};

// The direct path: the host writes into a stream buffer itself; the graph
// side takes one filled buffer per cycle.
class Direct : public Profile {
public:
    Direct() : Profile(2) {}
    void wait_turn() override
    {
        spin_until([&] { return stream.free_available(); });
    }
    void put_block(const uint8_t *block) override
    {
        memcpy(zulopw_get_sbuf_spoofed_loop(&client, block_frames), block, block_bytes);
        zulopw_send_sbuf_spoofed_loop(&client, block_frames);
    }
    void cycle() override { stream.graph_take(); }
};

template <typename T, auto... Args> std::unique_ptr<Transfer> make() { return std::make_unique<T>(Args...); }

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
