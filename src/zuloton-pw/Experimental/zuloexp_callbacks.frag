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

// Copies len bytes of the ring (the first `capacity` bytes of sbuf) from the
// read cursor on, wrapping at `capacity`, and advances the cursor.
void ring_read(zulopw_client *client, uint8_t *dst, uint32_t len)
{
    const uint32_t capacity = client->capacity;
    if (len == 0)
        return;
    uint32_t pos = uint32_t(zulo::load_relaxed(&client->read_pos)); // a start may reset it meanwhile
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
    const uint32_t room = frames * uint32_t(stride);
    auto *out = static_cast<uint8_t *>(cycle.data->data);
    pthread_mutex_lock(&client->lock);
    int32_t pending = client->write_pos;
    if (uint32_t(pending) > client->alloc_size) // a buffer swap shrank the allocation below it
        pending = int32_t(client->alloc_size - client->alloc_size % uint32_t(stride));
    if (pending > PENDING_WARN_BYTES) {
        zulo::count(&client->stats.underruns);
        puts("BUFFER UNDERRUN");
    }
    if (pending > 0) {
        // What does not fit into this cycle's buffer stays pending, in order.
        const uint32_t take = uint32_t(pending) < room ? uint32_t(pending) : room;
        memcpy(out, client->sbuf, take);
        if (take < uint32_t(pending))
            memmove(client->sbuf, client->sbuf + take, uint32_t(pending) - take);
        client->write_pos = pending - int32_t(take);
        pthread_mutex_unlock(&client->lock);
        frames = take / uint32_t(stride);
        zulo::count(&client->stats.frames_played, frames);
    } else {
        pthread_mutex_unlock(&client->lock);
        zulo::count(&client->stats.overruns);
        zulo::count(&client->stats.silence_frames, frames);
        puts("BUFFER OVERRUN");
        memset(out, 0, room);
    }
    if (client->callback)
        client->callback(client->callback_data);
    zulo::cycle_end(ctx->stream, cycle, frames, stride);
    zulo::count(&client->stats.cycles);
}

namespace {

// One cycle of the cursor profiles: the cycle's bytes from the read cursor on.
void play_ring(void *context)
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
    const uint32_t frames = ring_frames(client, cycle.frames, stride);
    ring_read(client, static_cast<uint8_t *>(cycle.data->data), frames * uint32_t(stride));
    zulo::count(&client->stats.frames_played, frames);
    zulo::cycle_end(ctx->stream, cycle, frames, stride);
    zulo::count(&client->stats.cycles);
}

} // namespace

void process_twin_cursor(void *context) { play_ring(context); }

namespace {

// Copies len bytes of audio_format's loop (the first `loop` bytes of sbuf)
// from the read cursor on, starting over at the beginning of sbuf where the
// loop ends, and advances the cursor.
void loop_read(zulopw_client *client, uint8_t *dst, uint32_t len, uint32_t loop)
{
    if (len == 0)
        return;
    uint32_t pos = uint32_t(zulo::load_relaxed(&client->read_pos)); // a start may reset it meanwhile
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

} // namespace

// Under audio_format the host places its audio in sbuf itself. The cursor
// starts one period before `capacity` and reads on past it through the room
// after it; the whole allocation (in whole frames) is one loop, so at its
// end the cursor starts over at the beginning of sbuf and never leaves it.
void process_audio_format(void *context)
{
    auto *ctx = static_cast<zulopw_process_context *>(context);
    zulopw_client *client = ctx->self;
    const int32_t stride = ctx->format->stride;
    zulo::Cycle cycle;
    if (!zulo::cycle_begin(client, ctx->stream, stride, cycle))
        return;
    const uint32_t loop = ZULOPW_LOOP_BYTES(client);
    const uint32_t most = loop / uint32_t(stride); // one cycle reads the loop once at most
    const uint32_t frames = cycle.frames < most ? cycle.frames : most;
    loop_read(client, static_cast<uint8_t *>(cycle.data->data), frames * uint32_t(stride), loop);
    zulo::count(&client->stats.frames_played, frames);
    zulo::cycle_end(ctx->stream, cycle, frames, stride);
    zulo::count(&client->stats.cycles);
}
