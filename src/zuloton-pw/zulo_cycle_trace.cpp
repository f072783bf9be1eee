// SPDX-License-Identifier: MIT
#include "zulo_cycle_trace.h"

#ifdef ZULO_CYCLE_TRACE

#include "zulo_internal.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace zulo {

namespace {

// One cycle's entry: trace_open readies the array, trace_cycle appends to it without allocating,
// and trace_close writes the entries below the count as text.
struct Record {
    int64_t t_ns;
    uint64_t first;
    uintptr_t buffer;
    uint32_t frames, requested, pending;
    TraceKind kind;
};

constexpr size_t capacity = size_t(1) << 20; // about six hours of 64-frame cycles

std::unique_ptr<Record[]> records;
std::atomic<size_t> used{0};
const char *path = nullptr;

} // namespace

void trace_open()
{
    // Keeps getenv's own pointer, not a copy, so the variable must stay unchanged until
    // trace_close.
    path = getenv("ZULO_CYCLE_TRACE_FILE");
    used.store(0, std::memory_order_relaxed);
    // An array from an earlier open is reused; the zeroed count alone voids its entries.
    if (path && !records)
        records.reset(new Record[capacity]);
}

void trace_cycle(const pw_buffer *buffer, uint64_t first, uint32_t frames, uint32_t requested, uint32_t pending,
                 TraceKind kind)
{
    if (!path || !records)
        return;
    const size_t at = used.load(std::memory_order_relaxed);
    // A full log keeps its oldest entries and drops later cycles.
    if (at >= capacity)
        return;
    records[at] = Record{monotonic_ns(), first, uintptr_t(buffer), frames, requested, pending, kind};
    // Stored after the entry, pairing with trace_close's acquire: a count of 6 means entries 0 to
    // 5 are complete.
    used.store(at + 1, std::memory_order_release);
}

void trace_close()
{
    if (!path || !records)
        return;
    FILE *out = fopen(path, "w");
    if (!out)
        return;
    // Indexed by TraceKind's value, so the order must match the enum: lock_busy is 2.
    static const char *const kinds[] = {"data", "silence", "lock_busy", "no_buffer"};
    fprintf(out, "# t_ns first frames requested pending buffer kind\n");
    const size_t n = used.load(std::memory_order_acquire);
    for (size_t i = 0; i < n; i++) {
        const Record &r = records[i];
        fprintf(out, "%lld %llu %u %u %u %#llx %s\n", (long long)r.t_ns, (unsigned long long)r.first, r.frames,
                r.requested, r.pending, (unsigned long long)r.buffer, kinds[uint32_t(r.kind)]);
    }
    fclose(out);
    // Turns trace_cycle and a repeated close into no-ops until the next trace_open.
    path = nullptr;
}

} // namespace zulo

#endif
