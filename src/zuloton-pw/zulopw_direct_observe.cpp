// SPDX-License-Identifier: MIT
// What a host sees of the direct path: the frames its sends gave, those held
// back for the next cycle (pending), the cycles and their silence, and the
// stream's timing, published by process_spoofed_loop's cycles as the
// profiles' cycles publish theirs.
#include "zulo_internal.h"

#include <pipewire/pipewire.h>

namespace {

uint64_t load(const uint64_t *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }

// Frames of the buffer held back for the next cycle (its size, set by the send).
uint64_t late_frames(const zulopw_client *client)
{
    const pw_buffer *late = __atomic_load_n(&client->direct_late, __ATOMIC_ACQUIRE);
    return late ? __atomic_load_n(&late->size, __ATOMIC_RELAXED) : 0;
}

} // namespace

void zulo::direct_note_send(zulopw_client *client, pw_buffer *buffer, uint32_t frames)
{
    // The stream's timing sums these in its queued frames; a cycle may read
    // it of a held buffer the host is sending again (atomic).
    __atomic_store_n(&buffer->size, uint64_t(frames), __ATOMIC_RELAXED);
    __atomic_fetch_add(&client->direct_sent_frames, uint64_t(frames), __ATOMIC_RELEASE);
}

int32_t zulo::direct_pending_frames(const zulopw_client *client)
{
    const uint64_t sent = __atomic_load_n(&client->direct_sent_frames, __ATOMIC_ACQUIRE);
    const uint64_t played = load(&client->stats.frames_played);
    return sent > played ? int32_t(sent - played < INT32_MAX ? sent - played : INT32_MAX) : 0;
}

zulo::DirectCycleWatch::DirectCycleWatch(zulopw_client *client, pw_stream *stream)
    : client_(client), stream_(stream), played_before_(load(&client->stats.frames_played))
{
}

zulo::DirectCycleWatch::~DirectCycleWatch()
{
    // Every frame sent and not held back went to the stream's queue: played,
    // in the profiles' sense (handed to the stream). Never backwards: a send
    // counts itself a moment before it holds its buffer.
    const uint64_t sent = __atomic_load_n(&client_->direct_sent_frames, __ATOMIC_ACQUIRE);
    const uint64_t late = late_frames(client_);
    const uint64_t played = sent > late ? sent - late : 0;
    zulo::timing_begin(client_);
    if (played > played_before_)
        __atomic_store_n(&client_->stats.frames_played, played, __ATOMIC_RELAXED);
    // The buffers this cycle gave the stream are in its queued frames.
    zulo::timing_publish(client_, stream_, 0);
    if (played <= played_before_)
        zulo::count(&client_->stats.silence_frames, zulo::next_cycle_frames(client_));
    zulo::count(&client_->stats.cycles);
}
