// SPDX-License-Identifier: MIT
// Events to the host's handler. Producers put records into one bounded
// multi-producer ring in static storage (a sequence number per slot: a
// producer claims a slot with one compare-and-swap and publishes it with a
// release store; nothing waits, nothing is allocated); the event thread
// ("zulo-events") takes them in the order they were claimed and calls the
// handler. The realtime thread's conditions are counters: an occurrence
// counts, and the first one after a quiet 100 ms queues a marker, whose
// delivery takes the count; what comes within the next 100 ms goes out with
// the thread's look at the end of that window, so a kind's count is never
// left behind and no kind is delivered more often than every 100 ms. A full
// ring drops the event and counts it; the next delivery first reports the
// drops. The thread sleeps while nothing is due.
#include "zulo_events.h"
#include "zulo_internal.h"
#include "zulo_sinks.h"
#include "zulo_wake.h"

#include <pipewire/stream.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <pthread.h>

namespace {

constexpr uint32_t ring_slots = 256; // a power of two
constexpr uint32_t text_max = 192;
constexpr int64_t rt_window_ns = 100 * 1000000LL;

struct Record {
    zulopw_event_kind kind;
    zulopw_severity severity;
    bool rt_marker; // a realtime condition's: the count is taken at delivery
    int64_t time_ns;
    int64_t value, value2;
    float fvalue;
    char text[text_max];
};

struct Slot {
    std::atomic<uint32_t> sequence;
    Record record;
};

struct Ring {
    Slot slots[ring_slots];
    alignas(64) std::atomic<uint32_t> tail{0}; // producers claim here
    alignas(64) uint32_t head = 0;             // the event thread's only
    Ring()
    {
        for (uint32_t i = 0; i < ring_slots; i++)
            slots[i].sequence.store(i, std::memory_order_relaxed);
    }
} ring;

struct Condition {
    std::atomic<uint32_t> count{0};       // occurrences not yet delivered
    std::atomic<int64_t> figure{0};       // the last one's figure
    std::atomic<int64_t> last_ns{0};      // and its time
    std::atomic<int64_t> next_marker_ns{0}; // no marker before this
};

constexpr zulopw_event_kind condition_kind[zulo::rt_condition_count] = {
    ZULOPW_EVENT_HOST_LATE, ZULOPW_EVENT_TOO_MUCH_PENDING, ZULOPW_EVENT_TOO_LITTLE_PENDING};

struct State {
    Condition conditions[zulo::rt_condition_count];
    std::atomic<bool> wanted{false};
    std::atomic<uint32_t> dropped{0};
    // The handler; `lock` is held for each call and for a change.
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    zulopw_event_handler handler = nullptr;
    void *data = nullptr;
    pthread_mutex_t start_lock = PTHREAD_MUTEX_INITIALIZER;
    bool running = false;
    pthread_t thread{};
    zulo::WakeWord wake;
    // Per stream build (thread loop): did it stream yet; frames dropped so far.
    bool streamed = false;
    uint64_t dropped_frames_seen = 0;
} state;

// False when the ring is full; an event then counts as dropped, a marker
// does not (its count waits for the next one).
bool push(const Record &record)
{
    uint32_t pos = ring.tail.load(std::memory_order_relaxed);
    Slot *slot;
    for (;;) {
        slot = &ring.slots[pos & (ring_slots - 1)];
        const uint32_t sequence = slot->sequence.load(std::memory_order_acquire);
        const int32_t diff = int32_t(sequence - pos);
        if (diff == 0) {
            if (ring.tail.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed))
                break;
        } else if (diff < 0) {
            if (!record.rt_marker)
                state.dropped.fetch_add(1, std::memory_order_relaxed);
            return false; // full: the handler did not keep up
        } else {
            pos = ring.tail.load(std::memory_order_relaxed);
        }
    }
    slot->record = record;
    slot->sequence.store(pos + 1, std::memory_order_release);
    state.wake.notify();
    return true;
}

// Event thread: the next published record, if any.
bool pop(Record &out)
{
    Slot &slot = ring.slots[ring.head & (ring_slots - 1)];
    if (slot.sequence.load(std::memory_order_acquire) != ring.head + 1)
        return false;
    out = slot.record;
    slot.sequence.store(ring.head + ring_slots, std::memory_order_release);
    ring.head++;
    return true;
}

void deliver(const zulopw_event &event)
{
    pthread_mutex_lock(&state.lock);
    if (state.handler)
        state.handler(&event, state.data);
    pthread_mutex_unlock(&state.lock);
}

zulopw_event event_of(const Record &r, uint32_t count, int64_t value)
{
    zulopw_event e{};
    e.kind = r.kind;
    e.severity = r.severity;
    e.count = count;
    e.time_ns = r.time_ns;
    e.value = value;
    e.value2 = r.value2;
    e.fvalue = r.fvalue;
    e.text = r.text;
    return e;
}

void deliver_drops()
{
    const uint32_t dropped = state.dropped.exchange(0, std::memory_order_relaxed);
    if (!dropped)
        return;
    Record r{};
    r.kind = ZULOPW_EVENT_DROPPED;
    r.severity = ZULOPW_SEVERITY_WARNING;
    r.time_ns = zulo::monotonic_ns();
    deliver(event_of(r, dropped, 0));
}

// The event thread's own view of the realtime conditions: when each was
// last delivered, and when its next look is due (0: none).
struct Windows {
    int64_t delivered_ns[zulo::rt_condition_count] = {};
    int64_t due_ns[zulo::rt_condition_count] = {};
};

// A realtime condition's count since its last event, if any, as one event;
// the next look is due a window later. A marker that comes within the
// window of the last event (the producer saw the window end before this
// thread's look at it) waits for that look.
void deliver_condition(int i, int64_t now, Windows &w)
{
    if (w.delivered_ns[i] && now - w.delivered_ns[i] < rt_window_ns) {
        w.due_ns[i] = w.delivered_ns[i] + rt_window_ns;
        return;
    }
    int64_t (&trailing_due)[zulo::rt_condition_count] = w.due_ns;
    Condition &c = state.conditions[i];
    const uint32_t n = c.count.exchange(0, std::memory_order_acq_rel);
    if (!n) {
        trailing_due[i] = 0;
        return;
    }
    Record r{};
    r.kind = condition_kind[i];
    r.severity = ZULOPW_SEVERITY_WARNING;
    r.time_ns = c.last_ns.load(std::memory_order_relaxed);
    deliver(event_of(r, n, c.figure.load(std::memory_order_relaxed)));
    c.next_marker_ns.store(now + rt_window_ns, std::memory_order_relaxed);
    trailing_due[i] = now + rt_window_ns;
    w.delivered_ns[i] = now;
}

void *run_events(void *)
{
    Windows windows;
    int64_t (&trailing_due)[zulo::rt_condition_count] = windows.due_ns;
    for (;;) {
        const uint32_t seen = state.wake.seen();
        Record r;
        while (pop(r)) {
            deliver_drops();
            const int64_t now = zulo::monotonic_ns();
            if (r.rt_marker) {
                for (int i = 0; i < zulo::rt_condition_count; i++)
                    if (condition_kind[i] == r.kind)
                        deliver_condition(i, now, windows);
            } else {
                deliver(event_of(r, 1, r.value));
            }
        }
        deliver_drops();
        int64_t due = 0;
        const int64_t now = zulo::monotonic_ns();
        for (int i = 0; i < zulo::rt_condition_count; i++) {
            if (trailing_due[i] && trailing_due[i] <= now)
                deliver_condition(i, now, windows);
            if (trailing_due[i] && (!due || trailing_due[i] < due))
                due = trailing_due[i];
        }
        state.wake.wait(seen, due);
    }
    return nullptr;
}

void start_thread()
{
    pthread_mutex_lock(&state.start_lock);
    if (!state.running && zulo::start_library_thread(state.thread, run_events, "zulo-events")) {
        pthread_detach(state.thread); // it sleeps until the process ends
        state.running = true;
    }
    pthread_mutex_unlock(&state.start_lock);
}

// A fork's child has no event thread and none of the parent's events.
void after_fork_in_child()
{
    state.lock = PTHREAD_MUTEX_INITIALIZER;
    state.start_lock = PTHREAD_MUTEX_INITIALIZER;
    state.running = false;
    state.handler = nullptr;
    state.data = nullptr;
    state.wanted.store(false, std::memory_order_relaxed);
    Record r;
    while (pop(r)) {
    }
}

__attribute__((constructor)) void register_fork_handler() { pthread_atfork(nullptr, nullptr, after_fork_in_child); }

void copy_text(char (&out)[text_max], const char *text)
{
    const size_t n = text ? strnlen(text, text_max - 1) : 0;
    if (n)
        memcpy(out, text, n);
    out[n] = '\0';
}

} // namespace

bool zulo::events_wanted() { return state.wanted.load(std::memory_order_relaxed); }

void zulo::rt_event(RtCondition condition, int64_t figure)
{
    if (!events_wanted())
        return;
    Condition &c = state.conditions[int(condition)];
    const int64_t now = monotonic_ns();
    c.figure.store(figure, std::memory_order_relaxed);
    c.last_ns.store(now, std::memory_order_relaxed);
    c.count.fetch_add(1, std::memory_order_release);
    int64_t next = c.next_marker_ns.load(std::memory_order_relaxed);
    if (now < next || !c.next_marker_ns.compare_exchange_strong(next, now + rt_window_ns, std::memory_order_relaxed))
        return; // within the window: the thread's look at its end takes the count
    Record r{};
    r.kind = condition_kind[int(condition)];
    r.rt_marker = true;
    r.time_ns = now;
    if (!push(r)) // the queue is full: the next occurrence tries again, the count waits
        c.next_marker_ns.store(0, std::memory_order_relaxed);
}

void zulo::post_event(zulopw_event_kind kind, zulopw_severity severity, int64_t value, int64_t value2, float fvalue,
                      const char *text)
{
    if (!events_wanted())
        return;
    Record r{};
    r.kind = kind;
    r.severity = severity;
    r.time_ns = monotonic_ns();
    r.value = value;
    r.value2 = value2;
    r.fvalue = fvalue;
    copy_text(r.text, text);
    push(r);
}

void zulo::on_state_event(zulopw_client *client, int state_value, const char *error)
{
    const auto s = pw_stream_state(state_value);
    if (s == PW_STREAM_STATE_STREAMING) {
        state.streamed = true;
        volume_on_streaming(client);
        devices_on_node(client, pw_stream_get_node_id(client->stream));
        post_event(ZULOPW_EVENT_STREAMING, ZULOPW_SEVERITY_INFO, pw_stream_get_node_id(client->stream));
    } else if (s == PW_STREAM_STATE_PAUSED) {
        devices_on_node(client, pw_stream_get_node_id(client->stream));
        post_event(ZULOPW_EVENT_PAUSED, ZULOPW_SEVERITY_INFO, pw_stream_get_node_id(client->stream));
    } else if (s == PW_STREAM_STATE_ERROR || s == PW_STREAM_STATE_UNCONNECTED) {
        devices_on_node(client, SPA_ID_INVALID);
        const bool server = server_lost(client);
        const char *why = error ? error : pw_stream_state_as_string(s);
        // A stream that never streamed on a live server was not linked:
        // the session manager refused what it asked for.
        if (!state.streamed && !server)
            post_event(ZULOPW_EVENT_REFUSED, ZULOPW_SEVERITY_ERROR, 0, 0, 0, why);
        else
            post_event(ZULOPW_EVENT_FALLEN, ZULOPW_SEVERITY_ERROR, server ? 1 : 0, 0, 0, why);
        state.streamed = false;
    }
}

void zulo::on_reconnected_event(zulopw_client *client, uint32_t ms)
{
    const uint64_t dropped = __atomic_load_n(&client->stats.dropped_frames, __ATOMIC_RELAXED);
    post_event(ZULOPW_EVENT_RECONNECTED, ZULOPW_SEVERITY_INFO, ms, int64_t(dropped - state.dropped_frames_seen));
    state.dropped_frames_seen = dropped;
}

void zulo::events_client_created(zulopw_client *)
{
    state.streamed = false;
    state.dropped_frames_seen = 0;
    volume_client_created();
    devices_client_created();
}

namespace {

void set_handler(zulopw_event_handler handler, void *data)
{
    if (handler)
        start_thread();
    pthread_mutex_lock(&state.lock);
    if (handler && !state.handler) {
        // Counts from before the handler are no news to it.
        for (Condition &c : state.conditions)
            c.count.store(0, std::memory_order_relaxed);
        state.dropped.store(0, std::memory_order_relaxed);
    }
    state.handler = handler;
    state.data = handler ? data : nullptr;
    state.wanted.store(handler != nullptr, std::memory_order_release);
    pthread_mutex_unlock(&state.lock);
}

} // namespace

void zulo::events_client_destroyed(zulopw_client *)
{
    if (!(state.running && pthread_equal(pthread_self(), state.thread)))
        set_handler(nullptr, nullptr);
}

int zulopw_set_event_handler(zulopw_client *client, zulopw_event_handler handler, void *data)
{
    if (!client || !zulo::load_acquire(&client->live))
        return -EINVAL;
    if (state.running && pthread_equal(pthread_self(), state.thread))
        return -EDEADLK;
    set_handler(handler, data);
    return 0;
}
