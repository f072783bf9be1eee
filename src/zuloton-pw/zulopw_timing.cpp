// SPDX-License-Identifier: MIT
// Keeping sound in step: the stream's timing as the cycles see it, pause that
// keeps the pending audio, flush, and the cap on the pending audio.
//
// Each cycle publishes PipeWire's own figures for the stream (pw_time: the
// graph's delay to the device, the stream's queued buffers, the resampler's
// frames) through a sequence counter: the cycle makes it odd just before it
// takes pending audio and even once the figures beside that take are
// stored, with nothing that waits in between. A host reads the figures and
// the pending count inside one even stretch and retries otherwise, so the two
// never disagree by a cycle, and it never waits for the realtime side.
#include "zulo_internal.h"

#include <pipewire/pipewire.h>

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstring>

struct zulopw_timing_state {
    // Written by the cycles only, read by any thread.
    std::atomic<uint32_t> seq{0};
    std::atomic<int64_t> cycle_ns{0};   // the graph's time of the last cycle
    std::atomic<int64_t> unheard{0};    // client frames taken by then and not yet heard at cycle_ns
    std::atomic<uint64_t> played{0};    // stats.frames_played after that cycle
    std::atomic<uint32_t> epoch_seen{0};// the epoch the last cycle ran in
    // Written by the host's calls (and the rebuild of a stream).
    std::atomic<uint32_t> epoch{1};     // a new stream or a start: figures of older cycles are void
    std::atomic<uint64_t> played_base{0};
    std::atomic<int32_t> max_pending{0};
    std::atomic<int32_t> paused{0};
    std::atomic<int32_t> running{0};  // between a start and a stop
};

namespace {

zulopw_timing_state *state_of(const zulopw_client *client)
{
    return client && client->format && client->format->stride > 0 && client->sbuf ? client->timing : nullptr;
}

enum class Count { handshake, ring, pull, direct, none };

// What the stream's process callback keeps, whatever zuloexp_profile says now.
Count count_of(const zulopw_client *client)
{
    const zulo::ProcessKind process = zulo::process_kind(client);
    if (process == zulo::ProcessKind::handshake)
        return Count::handshake;
    if (process == zulo::ProcessKind::twin_cursor)
        return Count::ring;
    if (process == zulo::ProcessKind::pull)
        return Count::pull;
    if (process == zulo::ProcessKind::direct)
        return Count::direct;
    return Count::none;
}

int64_t frames_to_ns(int64_t frames, uint32_t rate) { return rate ? frames * 1000000000 / rate : 0; }

// The writer's lead over the reader around twin_cursor's ring, in bytes;
// -1 when a buffer swap left a cursor past the ring's end.
int64_t ring_lead(const zulopw_client *client, uint32_t read, uint32_t write)
{
    const uint32_t capacity = client->capacity;
    if (!capacity || read > capacity || write > capacity)
        return -1;
    return (write + capacity - read) % capacity;
}

int no_client(const char *who)
{
    zulo::sayf("%s: no client\n", who);
    return -EINVAL;
}

// The cap in force for a release: never below the next cycle's demand, so a
// cap cannot leave every cycle short (nor a lock-step turn without an end).
uint32_t cap_frames(const zulopw_client *client, int32_t cap)
{
    const uint32_t demand = zulo::next_cycle_frames(client);
    return uint32_t(cap) > demand ? uint32_t(cap) : demand;
}

} // namespace

namespace zulo {

bool timing_init(zulopw_client *client)
{
    client->timing = new (std::nothrow) zulopw_timing_state;
    return client->timing != nullptr;
}

void timing_free(zulopw_client *client)
{
    delete client->timing;
    client->timing = nullptr;
}

void timing_begin(zulopw_client *client)
{
    if (zulopw_timing_state *s = client->timing)
        s->seq.fetch_add(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
}

void timing_publish(zulopw_client *client, pw_stream *stream, uint32_t taken)
{
    zulopw_timing_state *s = client->timing;
    if (!s)
        return;
    // Realtime safe: a copy of the stream's time under its own sequence counter.
    pw_time t{};
    if (pw_stream_get_time_n(stream, &t, sizeof t) < 0)
        t = pw_time{};
    const uint32_t rate = client->format->info.rate;
    // The graph's delay to the device counts frames of the graph's rate;
    // queued (the sizes of the stream's queued buffers, in frames) and the
    // resampler's buffered frames are the client's, and so is this cycle's
    // take, which goes to the stream once this cycle queues its buffer.
    int64_t graph = 0;
    if (t.rate.denom && t.rate.num)
        graph = t.delay * int64_t(t.rate.num) * rate / int64_t(t.rate.denom);
    const int64_t unheard = int64_t(taken) + int64_t(t.queued) + int64_t(t.buffered) + (graph > 0 ? graph : 0);
    s->cycle_ns.store(t.now > 0 ? t.now : monotonic_ns(), std::memory_order_relaxed);
    s->unheard.store(unheard, std::memory_order_relaxed);
    s->played.store(__atomic_load_n(&client->stats.frames_played, __ATOMIC_RELAXED), std::memory_order_relaxed);
    s->epoch_seen.store(s->epoch.load(std::memory_order_relaxed), std::memory_order_relaxed);
    s->seq.fetch_add(1, std::memory_order_release);
}

void timing_new_stream(zulopw_client *client)
{
    if (zulopw_timing_state *s = client->timing)
        s->epoch.fetch_add(1, std::memory_order_relaxed);
}

bool timing_on_start(zulopw_client *client)
{
    zulopw_timing_state *s = client->timing;
    if (!s)
        return false;
    s->played_base.store(__atomic_load_n(&client->stats.frames_played, __ATOMIC_RELAXED), std::memory_order_relaxed);
    s->epoch.fetch_add(1, std::memory_order_relaxed);
    s->running.store(1, std::memory_order_release);
    return s->paused.exchange(0, std::memory_order_acq_rel) != 0;
}

void timing_on_stop(zulopw_client *client)
{
    if (zulopw_timing_state *s = client->timing)
        s->running.store(0, std::memory_order_release);
}

bool paused(const zulopw_client *client)
{
    const zulopw_timing_state *s = client->timing;
    return s && s->paused.load(std::memory_order_relaxed);
}

void cap_handshake(zulopw_client *client)
{
    const zulopw_timing_state *s = client->timing;
    const int32_t cap = s ? s->max_pending.load(std::memory_order_relaxed) : 0;
    if (cap <= 0 || client->write_pos <= 0)
        return;
    const uint32_t stride = uint32_t(client->format->stride);
    // In 64 bits: a cap of 2^30 stereo frames is 2^32 bytes, more than any
    // allocation holds, so it means no drop at all.
    const uint64_t most = uint64_t(cap_frames(client, cap)) * stride;
    const uint32_t pending = uint32_t(client->write_pos);
    if (pending <= most)
        return;
    // The oldest go: the pending audio starts further on.
    const uint32_t excess = pending - uint32_t(most);
    client->pending_at += int32_t(excess);
    store_release(&client->write_pos, int32_t(most));
    count(&client->stats.capped_frames, excess / stride);
}

void cap_ring(zulopw_client *client)
{
    const zulopw_timing_state *s = client->timing;
    const int32_t cap = s ? s->max_pending.load(std::memory_order_relaxed) : 0;
    if (cap <= 0)
        return;
    const uint32_t stride = uint32_t(client->format->stride);
    const int64_t most = int64_t(cap_frames(client, cap)) * stride;
    const auto lead = [&] {
        return ring_lead(client, uint32_t(load_acquire(&client->read_pos)), uint32_t(load_acquire(&client->write_pos)));
    };
    if (lead() <= most)
        return;
    // The read cursor is the cycles': it moves under their lock, which they
    // hold only for a copy.
    const int rc = lock_for_host(client, false);
    if (rc != 0 && rc != EDEADLK)
        return;
    const int64_t now = lead();
    if (now > most) {
        const uint32_t capacity = client->capacity;
        const uint32_t write = uint32_t(load_acquire(&client->write_pos));
        store_release(&client->read_pos, int32_t((write + capacity - uint32_t(most)) % capacity));
        count(&client->stats.capped_frames, uint64_t(now - most) / stride);
    }
    if (rc == 0)
        pthread_mutex_unlock(&client->lock);
}

} // namespace zulo

int zulopw_get_timing(const zulopw_client *client, zulopw_timing *out)
{
    if (!out) {
        zulo::say("zulopw_get_timing: no record to fill");
        return -EINVAL;
    }
    *out = zulopw_timing{};
    if (!client)
        return no_client("zulopw_get_timing");
    zulopw_timing_state *s = state_of(client);
    if (!s)
        return -EINVAL; // destroyed, or never built
    zulo::note_unstarted_call(client, "zulopw_get_timing");
    const uint32_t rate = client->format->info.rate;
    const uint32_t stride = uint32_t(client->format->stride);
    const Count kind = count_of(client);

    int64_t pending = -1, cycle_ns = 0, unheard = 0;
    uint64_t played = 0;
    bool current = false, consistent = false;
    // A cycle holds the counter odd for a copy of its audio: a few retries
    // see it even again. A cycle preempted in between (its thread is not
    // realtime, or shares a core) gets the core back by yielding, for a
    // millisecond at most; the figures are then not in step (-EAGAIN).
    const int64_t give_up_ns = zulo::monotonic_ns() + 1000000;
    for (int attempt = 0; !consistent; attempt++) {
        if (attempt >= 64) {
            if (zulo::monotonic_ns() >= give_up_ns)
                break;
            sched_yield();
        }
        const uint32_t seq = s->seq.load(std::memory_order_acquire);
        if (seq & 1)
            continue;
        if (kind == Count::handshake)
            pending = zulo::pending_bytes(client) / stride;
        else if (kind == Count::ring)
            pending = ring_lead(client, uint32_t(zulo::load_acquire(&client->read_pos)),
                                uint32_t(zulo::load_acquire(&client->write_pos)));
        if (kind == Count::ring && pending >= 0)
            pending /= stride;
        if (kind == Count::pull)
            pending = 0; // the fill writes what the cycle plays: nothing waits
        if (kind == Count::direct)
            pending = zulo::direct_pending_frames(client);
        cycle_ns = s->cycle_ns.load(std::memory_order_relaxed);
        unheard = s->unheard.load(std::memory_order_relaxed);
        played = s->played.load(std::memory_order_relaxed);
        current = s->epoch_seen.load(std::memory_order_relaxed) == s->epoch.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        consistent = s->seq.load(std::memory_order_relaxed) == seq;
    }
    const int64_t now = zulo::monotonic_ns();
    out->now_ns = now;
    out->pending_frames = int32_t(pending);
    const int64_t waiting = pending > 0 ? pending : 0;
    const uint64_t base = s->played_base.load(std::memory_order_relaxed);
    out->played_frames = played > base ? int64_t(played - base) : 0;
    if (!current || !consistent) {
        // No cycle of this stream since the start (or the rebuild): nothing
        // is on its way to the device yet. Or no figures in step with the
        // pending count: only that count is told.
        out->delay_ns = frames_to_ns(waiting, rate);
        return -EAGAIN;
    }
    // The device plays on since the cycle: what it heard meanwhile is gone.
    const int64_t heard = now > cycle_ns ? (now - cycle_ns) * rate / 1000000000 : 0;
    const int64_t queued = unheard > heard ? unheard - heard : 0;
    out->queued_frames = int32_t(queued < INT32_MAX ? queued : INT32_MAX);
    out->delay_ns = frames_to_ns(waiting + queued, rate);
    return 0;
}

namespace {

// With the lifecycle's mutex: no start or stop runs meanwhile.
int pause_stream(zulopw_client *client, int paused)
{
    zulopw_timing_state *s = state_of(client);
    if (!s || zulo::load_acquire(&client->stopping) == zulo::destroy_requested)
        return -EINVAL;
    if (!s->running.load(std::memory_order_acquire))
        return -EAGAIN; // stopped or never started: a start plays
    const int32_t want = paused ? 1 : 0;
    if (s->paused.exchange(want, std::memory_order_acq_rel) == want)
        return 0;
    // A lock-step get waiting for a turn gives up (no cycle runs while paused).
    if (want)
        pthread_cond_broadcast(zulo::objects.buffer_signal);
    if (!client->loop)
        return 0; // a record without a stream of its own: nothing runs it
    // Under the loop's lock: a rebuild replaces the stream there, and builds
    // it paused while the flag is set.
    pw_thread_loop_lock(client->loop);
    const int rc = client->stream ? pw_stream_set_active(client->stream, !want) : 0;
    pw_thread_loop_unlock(client->loop);
    return rc < 0 ? rc : 0;
}

} // namespace

int zulopw_pause(zulopw_client *client, int paused)
{
    if (!client)
        return no_client("zulopw_pause");
    return zulo::with_lifecycle(client, pause_stream, paused);
}

int32_t zulopw_flush(zulopw_client *client)
{
    if (!client)
        return no_client("zulopw_flush");
    zulopw_timing_state *s = state_of(client);
    if (!s || zulo::load_acquire(&client->stopping) == zulo::destroy_requested)
        return -EINVAL;
    const Count kind = count_of(client);
    if (kind != Count::handshake && kind != Count::ring)
        return -ENOTSUP; // no pending audio of the library's to drop
    zulo::WaitGuard guard(client);
    // The cycles move the pending audio under the lock. The caller's own lock
    // (between its get and send): what is pending before its open position goes.
    const int rc = zulo::lock_for_host(client, false);
    if (rc != 0 && rc != EDEADLK)
        return -rc;
    const uint32_t stride = uint32_t(client->format->stride);
    int32_t dropped = 0;
    if (kind == Count::handshake) {
        const int32_t pending = client->write_pos > 0 ? client->write_pos : 0;
        dropped = pending / int32_t(stride);
        client->pending_at = rc == EDEADLK ? client->pending_at + pending : 0;
        zulo::store_release(&client->write_pos, 0);
    } else {
        // twin_cursor's reader never waits: it is put one cycle of silence
        // before the write cursor, so the next frames released follow it.
        const uint32_t capacity = client->capacity;
        const uint32_t write = uint32_t(zulo::load_acquire(&client->write_pos));
        const int64_t lead = ring_lead(client, uint32_t(zulo::load_acquire(&client->read_pos)), write);
        if (lead >= 0) {
            dropped = int32_t(lead / stride);
            uint32_t silence = zulo::next_cycle_frames(client) * stride;
            if (silence > capacity / 2)
                silence = capacity / 2 - (capacity / 2) % stride;
            const uint32_t read = (write + capacity - silence) % capacity;
            const uint32_t first = silence < capacity - read ? silence : capacity - read;
            memset(client->sbuf + read, 0, first);
            memset(client->sbuf, 0, silence - first);
            zulo::store_release(&client->read_pos, int32_t(read));
        }
    }
    if (rc == 0)
        pthread_mutex_unlock(&client->lock);
    return dropped;
}

int zulopw_set_max_pending(zulopw_client *client, int32_t frames)
{
    if (!client)
        return no_client("zulopw_set_max_pending");
    zulopw_timing_state *s = state_of(client);
    if (!s)
        return -EINVAL;
    if (frames < 0) {
        zulo::sayf("zulopw_set_max_pending: negative cap %d; the cap stays\n", frames);
        return -EINVAL;
    }
    const Count kind = count_of(client);
    if (kind != Count::handshake && kind != Count::ring)
        return -ENOTSUP;
    s->max_pending.store(frames, std::memory_order_relaxed);
    return 0;
}
