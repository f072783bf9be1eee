// SPDX-License-Identifier: MIT
#include "queue_log.h"

#include <pipewire/stream.h>

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <unordered_map>

namespace {

// Defines pw_stream_queue_buffer in the test binary itself, so that a watched client's buffers are
// logged on their way to PipeWire. Each logged buffer leaves its first frame and its length in a
// fixed array, and watch_queue picks the client and empties that log. After the play, the verdict
// looks these first frames up in the sent pattern to tell whether the client queued audio twice,
// from memory or from a file save_queue wrote.
struct Note {
    int16_t first[2]; // the buffer's first frame, its first two channels
    uint32_t frames;
};

// Written by the stream's threads (one at a time: the stream's queue takes
// one producer), read once the play is over.
constexpr size_t kNotes = 1 << 18;
Note notes[kNotes];
std::atomic<size_t> noted{0};
std::atomic<const zulopw_client *> watched{nullptr};

using QueueFn = int (*)(pw_stream *, pw_buffer *);

QueueFn real_queue()
{
    // RTLD_NEXT skips this binary's own definition; a plain lookup could find the wrapper below,
    // which would then call itself without end.
    static QueueFn real = reinterpret_cast<QueueFn>(dlsym(RTLD_NEXT, "pw_stream_queue_buffer"));
    return real;
}

void note(pw_stream *stream, const pw_buffer *buffer)
{
    const zulopw_client *client = watched.load(std::memory_order_acquire);
    if (!client || stream != __atomic_load_n(&client->stream, __ATOMIC_RELAXED) || !buffer->buffer ||
        buffer->buffer->n_datas == 0)
        return;
    const spa_data &d = buffer->buffer->datas[0];
    if (!d.data || !d.chunk || d.chunk->stride <= 0 || d.chunk->size < uint32_t(d.chunk->stride))
        return;
    const size_t at = noted.load(std::memory_order_relaxed);
    // Once 262144 buffers are noted, later ones go unlogged but are still queued.
    if (at >= kNotes)
        return;
    const auto *frame = reinterpret_cast<const int16_t *>(static_cast<const uint8_t *>(d.data) + d.chunk->offset);
    notes[at] = Note{{frame[0], d.chunk->stride >= 4 ? frame[1] : int16_t(0)}, d.chunk->size / uint32_t(d.chunk->stride)};
    // Published after the note is filled in, so a reader that acquires the count sees whole
    // entries.
    noted.store(at + 1, std::memory_order_release);
}

} // namespace

extern "C" int pw_stream_queue_buffer(pw_stream *stream, pw_buffer *buffer)
{
    // Noted before the real call, because afterwards the buffer belongs to the stream again and
    // may be refilled.
    note(stream, buffer);
    return real_queue()(stream, buffer);
}

// Every call drops the earlier notes, even one with null, so take the verdict or save the log
// first.
void e2e::watch_queue(const zulopw_client *client)
{
    real_queue(); // looked up here, not on the realtime thread
    watched.store(nullptr, std::memory_order_release);
    noted.store(0, std::memory_order_release);
    watched.store(client, std::memory_order_release);
}

namespace {

std::string verdict_of(const Note *list, size_t n, const std::vector<int16_t> &pattern, int channels)
{
    if (channels < 1)
        return "";
    // A pattern's whole frames are unique: the first two channels place one.
    std::unordered_map<uint32_t, size_t> index;
    const size_t frames = pattern.size() / size_t(channels);
    // Runs backwards so that the earliest position wins when two frames share a key.
    for (size_t i = frames; i-- > 0;) {
        const int16_t b = channels > 1 ? pattern[i * size_t(channels) + 1] : 0;
        index[uint32_t(uint16_t(pattern[i * size_t(channels)])) << 16 | uint16_t(b)] = i;
    }
    size_t next = 0, placed = 0;
    for (size_t k = 0; k < n; k++) {
        const Note &note = list[k];
        const auto found = index.find(uint32_t(uint16_t(note.first[0])) << 16 | uint16_t(note.first[1]));
        if (found == index.end())
            continue; // silence, or not the pattern's
        // With 256-frame buffers, one starting at sent frame 0 sets next to 256; a following start
        // at 128 is reported as 128..383. A jump forward passes as continuous.
        if (placed && found->second < next) {
            char text[160];
            snprintf(text, sizeof text, " (the client queued sent frames %zu..%zu twice, at its buffer %zu: ours)",
                     found->second, found->second + note.frames - 1, k);
            return text;
        }
        next = found->second + note.frames;
        placed++;
    }
    return placed ? " (the client's queue was continuous: a repeat heard is the graph's)" : "";
}

} // namespace

std::string e2e::queue_verdict(const std::vector<int16_t> &pattern, int channels)
{
    return verdict_of(notes, noted.load(std::memory_order_acquire), pattern, channels);
}

bool e2e::save_queue(const char *path)
{
    FILE *f = path ? fopen(path, "wb") : nullptr;
    if (!f)
        return false;
    const size_t n = noted.load(std::memory_order_acquire);
    const bool ok = fwrite(notes, sizeof(Note), n, f) == n;
    return fclose(f) == 0 && ok;
}

std::string e2e::queue_verdict_of(const std::string &path, const std::vector<int16_t> &pattern, int channels)
{
    std::vector<Note> saved;
    if (FILE *f = fopen(path.c_str(), "rb")) {
        Note note;
        // An incomplete record at the end of the file is dropped.
        while (fread(&note, sizeof note, 1, f) == 1)
            saved.push_back(note);
        fclose(f);
    }
    if (saved.empty())
        return " (no queue log of the client's)";
    return verdict_of(saved.data(), saved.size(), pattern, channels);
}
