// SPDX-License-Identifier: MIT
// Process callbacks of the transfer profiles. Included into zulopw_callbacks.cpp.

namespace {

// The ring's sample bytes, copied without synchronisation: under the cursor
// profiles the host may be writing the very bytes the reader reaches, which
// the profiles allow. Out of line, so that the race detector's suppression
// (tests/tsan.supp) can name this copy and nothing else.
__attribute__((noinline)) void copy_ring_bytes(uint8_t *dst, const uint8_t *src, uint32_t len)
{
    memcpy(dst, src, len);
}

// The client's lock for a cycle of frames, waited for until the cycle's
// deadline at most: a quarter of that cycle or of the period, whichever is
// shorter, shared with the notify callback's wait (a host, a start or a
// buffer swap holds the lock). Without it the cycle plays silence, counted,
// and what is pending plays next.
bool lock_for_cycle(zulopw_client *client, uint32_t frames)
{
    zulo::begin_cycle_waits(client, frames);
    if (zulo::lock_until(&client->lock, zulo::wait_deadline(client)) == 0)
        return true;
    zulo::count(&client->stats.lock_busy);
    return false;
}

void play_silence(zulopw_client *client, uint8_t *out, uint32_t frames, int32_t stride)
{
    memset(out, 0, frames * uint32_t(stride));
    zulo::count(&client->stats.silence_frames, frames);
}

// With the lock held: copies up to room pending bytes to out, from where the
// pending audio starts, and returns how many. The rest stays where it is, for
// the next cycle: nothing is moved here.
uint32_t take_pending(zulopw_client *client, uint8_t *out, uint32_t room, int32_t stride)
{
    const uint32_t alloc = client->alloc_size;
    uint32_t from = uint32_t(client->pending_at);
    if (client->pending_at < 0 || from > alloc) // only a buffer swap that shrank the allocation does this
        from = 0;
    int32_t pending = client->write_pos;
    if (pending > 0 && uint32_t(pending) > alloc - from)
        pending = int32_t((alloc - from) - (alloc - from) % uint32_t(stride));
    if (pending <= 0)
        return 0;
    const uint32_t take = uint32_t(pending) < room ? uint32_t(pending) : room;
    // Audio piling up: more left after this cycle's take than a healthy turn
    // leaves (see pending_warn_limit), so the line means the same on every
    // quantum; where the cycle takes one period it is the fixed figure. The
    // demand is the larger of this take and the next cycle's: a call for
    // the rest of a short cycle finds the next cycle's audio pending already.
    const uint64_t next = uint64_t(zulo::next_cycle_frames(client)) * uint32_t(stride);
    if (uint64_t(pending) > zulo::pending_warn_limit(client, take > next ? take : next, PENDING_WARN_BYTES)) {
        zulo::count(&client->stats.underruns);
        zulo::rt_event(zulo::RtCondition::too_much_pending, pending / stride);
        zulo::defer_puts(zulo::Lane::realtime, client, "BUFFER UNDERRUN");
    }
    memcpy(out, client->sbuf + from, take);
    // A release store: zulopw_pending_frames and the notify callbacks look
    // at the pending bytes without the lock.
    zulo::store_release(&client->write_pos, pending - int32_t(take));
    client->pending_at = pending - int32_t(take) ? int32_t(from + take) : 0;
    return take;
}

// With the lock held: copies len bytes of the ring (the first `capacity`
// bytes of sbuf) from the read cursor on, wrapping at `capacity`, and
// advances the cursor. The lock keeps a start's reset from being overwritten.
void ring_read(zulopw_client *client, uint8_t *dst, uint32_t len)
{
    const uint32_t capacity = client->capacity;
    if (len == 0)
        return;
    uint32_t pos = uint32_t(zulo::load_relaxed(&client->read_pos));
    if (pos > capacity) // only a buffer swap below the cursor can do this
        pos %= capacity;
    const uint32_t first = len < capacity - pos ? len : capacity - pos;
    copy_ring_bytes(dst, client->sbuf + pos, first);
    if (first < len) {
        copy_ring_bytes(dst + first, client->sbuf, len - first);
        pos = len - first;
    } else {
        pos += first;
    }
    // A host refilling behind the reader reads the cursor with acquire.
    __atomic_store_n(&client->read_pos, int32_t(pos), __ATOMIC_RELEASE);
}

// Frames of a cursor cycle: at most one ring's worth.
uint32_t ring_frames(const zulopw_client *client, uint32_t frames, int32_t stride)
{
    const uint32_t most = client->capacity / uint32_t(stride);
    return frames < most ? frames : most;
}

} // namespace

void process_notif_callback(void *context)
{
    auto *ctx = static_cast<zulopw_process_context *>(context);
    zulopw_client *client = ctx->self;
    const int32_t stride = ctx->format->stride;
    zulo::Cycle cycle;
    if (!zulo::cycle_begin(client, ctx->stream, stride, cycle))
        return;

    uint32_t frames = cycle.frames;
    auto *out = static_cast<uint8_t *>(cycle.data->data);
    const uint64_t first = __atomic_load_n(&client->stats.frames_played, __ATOMIC_RELAXED);
    const uint32_t pending = zulo::pending_bytes(client);
    const bool locked = lock_for_cycle(client, frames);
    // The stream's timing goes with the take: nothing between them waits.
    zulo::timing_begin(client);
    const uint32_t taken = locked ? take_pending(client, out, frames * uint32_t(stride), stride) : 0;
    if (taken) {
        frames = taken / uint32_t(stride);
        zulo::count(&client->stats.frames_played, frames);
    }
    zulo::timing_publish(client, ctx->stream, frames);
    if (locked)
        pthread_mutex_unlock(&client->lock);
    zulo::TraceKind kind = taken ? zulo::TraceKind::data : locked ? zulo::TraceKind::silence : zulo::TraceKind::lock_busy;
    if (!taken) {
        if (locked) {
            zulo::count(&client->stats.overruns);
            zulo::rt_event(zulo::RtCondition::too_little_pending, 0);
            zulo::defer_puts(zulo::Lane::realtime, client, "BUFFER OVERRUN");
        }
        play_silence(client, out, frames, stride);
    }
    zulo::trace_cycle(cycle.buffer, first, frames, cycle.frames, pending, kind);
    zulo::note_cycle(client, cycle.frames, frames);
    if (client->callback)
        client->callback(client->callback_data);
    zulo::end_cycle_waits();
    zulo::cycle_end(ctx->stream, cycle, frames, stride);
    zulo::count(&client->stats.cycles);
}

namespace {

// Copies len bytes of audio_format's loop (the first `loop` bytes of sbuf)
// from the read cursor on, starting over at the beginning of sbuf where the
// loop ends, and advances the cursor.
void loop_read(zulopw_client *client, uint8_t *dst, uint32_t len, uint32_t loop)
{
    if (len == 0)
        return;
    uint32_t pos = uint32_t(zulo::load_relaxed(&client->read_pos));
    if (pos >= loop) // at the loop's end, or a buffer swap shrank the allocation below it
        pos %= loop;
    const uint32_t first = len < loop - pos ? len : loop - pos;
    copy_ring_bytes(dst, client->sbuf + pos, first);
    if (first < len)
        copy_ring_bytes(dst + first, client->sbuf, len - first);
    pos = first < len ? len - first : pos + first;
    // A host refilling behind the reader reads the cursor with acquire.
    __atomic_store_n(&client->read_pos, int32_t(pos), __ATOMIC_RELEASE);
}

// twin_cursor's cycle with the lock held: up to one ring's worth from the
// read cursor, wrapping at `capacity`. Returns the frames read.
uint32_t read_ring(zulopw_client *client, uint8_t *out, uint32_t frames, int32_t stride)
{
    frames = ring_frames(client, frames, stride);
    ring_read(client, out, frames * uint32_t(stride));
    return frames;
}

// audio_format's cycle with the lock held. The cursor starts one period
// before `capacity` and reads on past it through the room after it; the
// whole allocation (in whole frames) is one loop, so at its end the cursor
// starts over at the beginning of sbuf and never leaves it.
uint32_t read_loop(zulopw_client *client, uint8_t *out, uint32_t frames, int32_t stride)
{
    const uint32_t loop = ZULOPW_LOOP_BYTES(client);
    const uint32_t most = loop / uint32_t(stride); // one cycle reads the loop once at most
    frames = frames < most ? frames : most;
    loop_read(client, out, frames * uint32_t(stride), loop);
    return frames;
}

// One cycle of the cursor profiles: the cycle's bytes from the read cursor
// on, read under the client's lock (a start's reset or a buffer swap holds
// it); without the lock the cycle plays silence and the reader stays.
void play_ring(void *context, uint32_t (*read)(zulopw_client *, uint8_t *, uint32_t, int32_t))
{
    auto *ctx = static_cast<zulopw_process_context *>(context);
    zulopw_client *client = ctx->self;
    const int32_t stride = ctx->format->stride;
    zulo::Cycle cycle;
    if (!zulo::cycle_begin(client, ctx->stream, stride, cycle))
        return;
    // Pairs with twin_cursor's release store in its send: every byte
    // committed before the host's last send is visible here. The cursors
    // are not compared.
    (void)zulo::load_acquire(&client->write_pos);
    zulo::note_cycle(client, cycle.frames, cycle.frames);
    auto *out = static_cast<uint8_t *>(cycle.data->data);
    uint32_t frames = cycle.frames;
    if (lock_for_cycle(client, frames)) {
        zulo::timing_begin(client);
        frames = read(client, out, frames, stride);
        zulo::count(&client->stats.frames_played, frames);
        zulo::timing_publish(client, ctx->stream, frames);
        pthread_mutex_unlock(&client->lock);
    } else {
        play_silence(client, out, frames, stride);
        zulo::timing_begin(client);
        zulo::timing_publish(client, ctx->stream, frames);
    }
    zulo::end_cycle_waits();
    zulo::cycle_end(ctx->stream, cycle, frames, stride);
    zulo::count(&client->stats.cycles);
}

} // namespace

void process_twin_cursor(void *context) { play_ring(context, read_ring); }

// Under audio_format the host places its audio in sbuf itself.
void process_audio_format(void *context) { play_ring(context, read_loop); }
