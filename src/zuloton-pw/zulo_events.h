// SPDX-License-Identifier: MIT
// The client's events (zulopw_set_event_handler): recorded by the library's
// threads, delivered in order by one thread of the library to the host's
// handler. One client per process, so the state is the process's.
#pragma once

#include <zuloton-pw/zuloton-pw.h>

#include <cstdint>

struct pw_stream_control;

namespace zulo {

// The realtime thread's conditions, counted and delivered at most once a
// kind per 100 ms with the count since the last.
enum class RtCondition : uint8_t { host_late, too_much_pending, too_little_pending };
constexpr int rt_condition_count = 3;

// Realtime safe (no allocation, no lock, no I/O; a futex wake of the event
// thread at most once a condition per 100 ms): counts an occurrence, with
// the kind's figure. Nothing while no handler is set.
void rt_event(RtCondition condition, int64_t figure);

// Any thread but the realtime one (the thread loop, a host): queues an event
// without waiting, or counts it dropped. Nothing while no handler is set.
void post_event(zulopw_event_kind kind, zulopw_severity severity, int64_t value = 0, int64_t value2 = 0,
                float fvalue = 0, const char *text = nullptr);

// True while a handler takes events (any thread; one relaxed load).
bool events_wanted();

// Hooks of the stream's life (thread loop): a state change, and a rebuilt
// stream that streams again after ms milliseconds.
void on_state_event(zulopw_client *client, int state, const char *error);
void on_reconnected_event(zulopw_client *client, uint32_t ms);

// The stream's volume (zulopw_volume.cpp), on the thread loop: the stream
// reports a control's value; a stream streams (a rebuilt one gets the
// host's volume again). A creation forgets it.
void on_stream_control(zulopw_client *client, uint32_t id, const pw_stream_control *control);
void volume_on_streaming(zulopw_client *client);
void volume_client_created();

// A creation starts afresh; a destroy lets the handler go (host thread).
void events_client_created(zulopw_client *client);
void events_client_destroyed(zulopw_client *client);

} // namespace zulo
