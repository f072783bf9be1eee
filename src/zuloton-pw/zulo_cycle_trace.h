// SPDX-License-Identifier: MIT
// Test builds only (cmake -DZULO_CYCLE_TRACE=ON): a log of the handshake
// cycles, to set what each cycle queued against a capture of the sink. The
// realtime side only stores into a log allocated at creation; the file that
// ZULO_CYCLE_TRACE_FILE names is written at the destroy. Without the option
// every call is empty and nothing reads the environment.
#pragma once

#include <cstdint>

struct pw_buffer;

namespace zulo {

enum class TraceKind : uint32_t { data, silence, lock_busy, no_buffer };

#ifdef ZULO_CYCLE_TRACE
void trace_open();
// Realtime thread: one queued cycle; first is the index (in frames of the
// host's audio) of the cycle's first frame, pending the bytes before the take.
void trace_cycle(const pw_buffer *buffer, uint64_t first, uint32_t frames, uint32_t requested, uint32_t pending,
                 TraceKind kind);
void trace_close();
#else
inline void trace_open() {}
inline void trace_cycle(const pw_buffer *, uint64_t, uint32_t, uint32_t, uint32_t, TraceKind) {}
inline void trace_close() {}
#endif

} // namespace zulo
