// SPDX-License-Identifier: MIT
#include "paced_host.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace e2e {
namespace {

using steady = std::chrono::steady_clock;

void pause_briefly() { std::this_thread::sleep_for(std::chrono::microseconds(250)); }

uint64_t frames_played(const zulopw_client *client)
{
    zulopw_stats s;
    zulopw_get_stats(client, &s);
    return s.frames_played;
}

uint64_t cycles(const zulopw_client *client)
{
    zulopw_stats s;
    zulopw_get_stats(client, &s);
    return s.cycles;
}

// The pattern and how far the host got with it.
struct Writer {
    zulopw_client *client;
    const std::vector<int16_t> &pattern;
    const std::atomic<bool> *stop;
    const Sizing sizing;
    const size_t stride = size_t(client->format->stride);
    const size_t channels = stride / 2;
    const size_t fpc = size_t(client->format->fpc);
    const size_t total = pattern.size() / channels;
    HostRun run;
    bool handshake = false;

    const size_t rate_hz = size_t(client->format->info.rate);
    const size_t pending_frames = std::max(kLeadPeriods * fpc, rate_hz * kPendingMs / 1000);
    const size_t lead_frames = std::max(kLeadPeriods * fpc, rate_hz * kLeadMs / 1000);

    bool done() const { return run.committed >= total || run.refused || (stop && stop->load()); }

    size_t next_cycle()
    {
        const size_t frames = size_t(zulopw_next_cycle_frames(client));
        run.most_demand = std::max(run.most_demand, frames);
        return frames;
    }
    // How far ahead of the reader (or the clock) a host keeps: `frames`, and
    // under NextCycle at least the next cycle's demand and a period.
    size_t ahead(size_t frames)
    {
        return sizing == Sizing::NextCycle ? std::max(frames, next_cycle() + fpc) : frames;
    }

    // Writes and releases the next frames of the pattern; 0 frames: a block
    // as the sizing says, sized once the get returned.
    void commit(size_t frames)
    {
        void *at = zulopw_get_buffer(client);
        if (!at) {
            run.refused = true;
            return;
        }
        // Under the handshake profiles write_pos counts the pending bytes; the
        // get holds the lock.
        if (handshake)
            run.most_pending = std::max(run.most_pending, size_t(client->write_pos) / stride);
        const size_t demand = next_cycle();
        if (!frames)
            frames = sizing == Sizing::NextCycle ? demand : fpc;
        frames = std::min(frames, total - run.committed);
        run.largest_block = std::max(run.largest_block, frames);
        memcpy(at, pattern.data() + run.committed * channels, frames * stride);
        zulopw_release_buffer(client, int32_t(frames));
        run.committed += frames;
    }

    void lock_step()
    {
        handshake = true;
        while (!done())
            commit(0);
    }

    // From the first cycle on, the host's clock says how much should have
    // been handed over: pending_frames ahead of one period per period.
    void by_clock()
    {
        handshake = true;
        const double rate = client->format->info.rate;
        const auto deadline = steady::now() + std::chrono::seconds(5);
        while (cycles(client) == 0 && steady::now() < deadline && !done())
            pause_briefly();
        const auto t0 = steady::now();
        while (!done()) {
            const double elapsed = std::chrono::duration<double>(steady::now() - t0).count();
            const size_t due = ahead(pending_frames) + size_t(elapsed * rate);
            if (run.committed + fpc <= due)
                commit(fpc);
            else
                pause_briefly();
        }
    }

    // Frames from the read cursor to the write cursor, negative when the
    // reader overtook the host.
    long lead() const
    {
        const long capacity = long(client->capacity);
        const long read = __atomic_load_n(&client->read_pos, __ATOMIC_ACQUIRE);
        const long write = __atomic_load_n(&client->write_pos, __ATOMIC_RELAXED);
        long bytes = ((write - read) % capacity + capacity) % capacity;
        if (bytes > capacity / 2)
            bytes -= capacity;
        return bytes / long(stride);
    }

    void keep_lead()
    {
        while (!done()) {
            const long target = long(ahead(lead_frames));
            const long ahead = lead();
            if (ahead < 0)
                run.overtaken += size_t(-ahead);
            if (ahead < target)
                commit(size_t(target - ahead));
            else
                pause_briefly();
        }
    }

    // The audio is in the loop already: wait until the cycles have read it.
    void wait_played()
    {
        const double seconds = double(total) / client->format->info.rate + 3;
        const auto deadline = steady::now() + std::chrono::duration<double>(seconds);
        while (frames_played(client) < total && steady::now() < deadline && !(stop && stop->load()))
            pause_briefly();
        run.committed = total;
    }
};

} // namespace

void preload_loop(zulopw_client *client, const std::vector<int16_t> &pattern)
{
    const size_t loop = ZULOPW_LOOP_BYTES(client);
    const size_t start = client->capacity - size_t(client->format->fpc * client->format->stride);
    const size_t bytes = std::min(pattern.size() * sizeof(int16_t), loop);
    const size_t first = std::min(bytes, loop - start);
    const auto *from = reinterpret_cast<const uint8_t *>(pattern.data());
    memcpy(client->sbuf + start, from, first);
    memcpy(client->sbuf, from + first, bytes - first);
}

HostRun play(zulopw_client *client, Pacing pacing, const std::vector<int16_t> &pattern, const std::atomic<bool> *stop,
             Sizing sizing)
{
    Writer w{client, pattern, stop, sizing};
    switch (pacing) {
    case Pacing::LockStep:
        w.lock_step();
        break;
    case Pacing::Clock:
        w.by_clock();
        break;
    case Pacing::Lead:
        w.keep_lead();
        break;
    case Pacing::Preloaded:
        w.wait_played();
        break;
    }
    return w.run;
}

} // namespace e2e
