// SPDX-License-Identifier: MIT
// The cursor profiles' ring made resident at creation. Fresh memory from
// calloc is mapped lazily: each first write to a page faults (a host's block
// of a few KiB then costs several faults), and each first read on the
// realtime thread faults too. Populating it once costs creation a fraction
// of a millisecond and takes both faults off the audio path.
#include "zulo_internal.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23 // Linux 5.14
#endif

void zulo::make_resident(uint8_t *block, size_t bytes)
{
    if (!block || !bytes)
        return;
    const auto page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t first = (uintptr_t(block) + page - 1) & ~(page - 1);
    const uintptr_t end = (uintptr_t(block) + bytes) & ~(page - 1);
    // The pages wholly inside, in one call; the kernel zero-fills them as
    // calloc promised. Without that advice (older kernels) every page is
    // written once instead: a zero, which the memory holds already.
    if (first < end && madvise(reinterpret_cast<void *>(first), end - first, MADV_POPULATE_WRITE) == 0) {
        volatile uint8_t *edges[] = {block, block + bytes - 1};
        for (volatile uint8_t *p : edges)
            *p = *p;
        return;
    }
    for (size_t at = 0; at < bytes; at += page)
        static_cast<volatile uint8_t *>(block)[at] = 0;
    static_cast<volatile uint8_t *>(block)[bytes - 1] = 0;
}

bool zulo::cursor_profile_active()
{
    const uint32_t id = *zulo::objects.profile;
    if (id >= 8)
        return false;
    const zulo::ProcessKind process = zulo::process_kind_of(zulo::objects.dispatcher[id].process);
    return process == zulo::ProcessKind::twin_cursor || process == zulo::ProcessKind::audio_format;
}
