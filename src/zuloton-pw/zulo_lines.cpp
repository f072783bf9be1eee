// SPDX-License-Identifier: MIT
// Deferred lines: three single-producer rings in static storage (nothing is
// allocated for them, ever) and the one writer thread of the process that
// empties them onto standard output.
//
// A ring holds records: a Record header, then its text. The producer writes
// the bytes, then publishes them with spa_ringbuffer's release store of the
// write index; the writer loads it with acquire, writes the text out, and
// only then releases the space (read index, release), so that a flush can
// tell from the read index which lines have gone out. Every record carries a
// number from one counter of the process, and the writer takes the lanes'
// records in that order: lines of different threads come out as they were
// queued.
//
// A host's line handler takes the place of standard output: the writer calls
// it for each line, and immediate lines are queued on a lane of their own
// (under a mutex, host threads only) so that they keep their place among the
// deferred ones.
#include "zulo_lines.h"
#include "zulo_wake.h"

#include <spa/utils/ringbuffer.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace {

constexpr uint32_t line_max = 256;     // a longer line is cut, and still ends in "\n"
constexpr uint32_t lane_bytes = 32768; // a power of two: offsets are index & (lane_bytes - 1)
// A woken writer takes the lines of the next 10 ms along, and while lines
// keep coming, of up to 80 ms (a 32 kB lane holds more than a line a cycle
// for that long): a line a cycle costs some twelve passes a second.
constexpr int64_t gather_first_ns = 10 * 1000000LL;
constexpr int64_t gather_most_ns = 80 * 1000000LL;
constexpr int64_t exit_wait_ns = 200 * 1000000LL;
constexpr int64_t switch_wait_ns = 500 * 1000000LL; // a handler's change waits this long for earlier lines
constexpr uint32_t immediate_max = 1024; // an immediate line's longest, on the host lane
constexpr const char *drop_report = "zuloton: %u lines dropped; standard output did not keep up\n";
constexpr const char *drop_report_handler = "zuloton: %u lines dropped; the line handler did not keep up\n";

struct Record {
    uint16_t length;    // bytes of text after the header
    uint8_t with_error; // the writer appends strerror(error) and "\n"
    uint8_t unused;
    int32_t error;
    uint32_t order;     // from next_order: the writer's order across lanes
};

std::atomic<uint32_t> next_order{0};

// The host's line handler. The writer holds `lock` while it calls it (and
// only then), so that once zulo_set_line_handler returns the previous one is
// not called again.
struct Handler {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    void (*call)(const char *line, void *data) = nullptr;
    zulo_line_handler_with_kind call_kind = nullptr; // or this one, told each line's kind
    void *data = nullptr;
    std::atomic<bool> set{false}; // read by producers without the lock
} handler;

// Producers of the host lane take this first: the lane has one producer at a time.
pthread_mutex_t host_lane_lock = PTHREAD_MUTEX_INITIALIZER;

struct LaneRing {
    spa_ringbuffer ring;
    std::atomic<bool> busy{false};       // the producer's token (acquire on take, release on return)
    std::atomic<uint32_t> unreported{0}; // lines dropped since the last report
    alignas(64) uint8_t data[lane_bytes];
};

LaneRing lanes[zulo::lane_count];

// The writer thread's state. `lock` is never taken by a producer, which
// wakes the writer through `wake` alone.
struct Writer {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_t start_lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t written; // from the writer: a pass over the lanes is done
    zulo::WakeWord wake;    // to the writer: a line is due, a flush or the exit waits
    bool running = false;   // in this process (a fork's child starts its own)
    bool stop = false;      // atomic
    pthread_t thread{};
} writer;

int64_t now_ns(clockid_t clock)
{
    timespec ts;
    clock_gettime(clock, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

timespec at_ns(int64_t ns) { return timespec{time_t(ns / 1000000000), long(ns % 1000000000)}; }

uint32_t room_of(LaneRing &lane)
{
    uint32_t index;
    return lane_bytes - uint32_t(spa_ringbuffer_get_write_index(&lane.ring, &index));
}

// Producer side, token held: one record at the write index, not yet published.
uint32_t put_record(LaneRing &lane, uint32_t index, const Record &header, const char *text)
{
    constexpr uint32_t mask = lane_bytes - 1;
    Record numbered = header;
    numbered.order = next_order.fetch_add(1, std::memory_order_relaxed);
    spa_ringbuffer_write_data(&lane.ring, lane.data, lane_bytes, index & mask, &numbered, sizeof numbered);
    spa_ringbuffer_write_data(&lane.ring, lane.data, lane_bytes, (index + sizeof header) & mask, text, header.length);
    return index + uint32_t(sizeof header) + header.length;
}

void count_drop(LaneRing &lane, zulopw_client *client)
{
    lane.unreported.fetch_add(1, std::memory_order_relaxed);
    if (client)
        __atomic_fetch_add(&client->stats.lines_dropped, 1, __ATOMIC_RELAXED);
}

// Realtime safe. Queues the report of dropped lines, if one is owed, and then
// the line (text null: the report alone), or drops the line when the two do
// not both fit.
void queue(zulo::Lane which, zulopw_client *client, const Record &header, const char *text)
{
    LaneRing &lane = lanes[int(which)];
    if (lane.busy.exchange(true, std::memory_order_acquire)) {
        if (text)
            count_drop(lane, client);
        return;
    }
    const uint32_t owed = lane.unreported.load(std::memory_order_relaxed);
    char report[96];
    Record report_header{};
    if (owed) {
        const zulo::LineArg n(owed);
        const char *format = handler.set.load(std::memory_order_relaxed) ? drop_report_handler : drop_report;
        report_header.length = uint16_t(zulo::format_line(report, sizeof report, format, &n, 1));
    }
    const uint32_t need =
        (owed ? sizeof(Record) + report_header.length : 0) + (text ? sizeof(Record) + header.length : 0);
    if (need && need <= room_of(lane)) {
        uint32_t index;
        spa_ringbuffer_get_write_index(&lane.ring, &index);
        if (owed) {
            index = put_record(lane, index, report_header, report);
            lane.unreported.fetch_sub(owed, std::memory_order_relaxed);
        }
        if (text)
            index = put_record(lane, index, header, text);
        spa_ringbuffer_write_update(&lane.ring, int32_t(index));
    } else if (text) {
        count_drop(lane, client);
    }
    lane.busy.store(false, std::memory_order_release);
    if (need)
        writer.wake.notify();
}

// Writer side: the bytes to standard output, all of them unless it refuses.
void write_out(const char *p, size_t len)
{
    while (len > 0) {
        const ssize_t n = write(STDOUT_FILENO, p, len);
        if (n > 0) {
            p += n;
            len -= size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd out{STDOUT_FILENO, POLLOUT, 0}; // a non-blocking standard output
            poll(&out, 1, 100);
        } else {
            return; // refused (EPIPE, ENOSPC, EBADF, ...): these lines go with the output
        }
    }
}

// Writer side: one lane's published records, read from `index` on.
struct LaneView {
    LaneRing *lane;
    uint32_t index; // the read index when the pass began
    uint32_t avail; // bytes published then
    uint32_t done;  // bytes taken in this pass
    Record next;    // the header at index + done, while avail - done holds one
};

bool peek(LaneView &view)
{
    if (view.avail - view.done < sizeof(Record))
        return false;
    spa_ringbuffer_read_data(&view.lane->ring, view.lane->data, lane_bytes, (view.index + view.done) & (lane_bytes - 1),
                             &view.next, sizeof view.next);
    return true;
}

// The lines so far go out; the lanes' space up to them is released.
void release_taken(LaneView (&views)[zulo::lane_count], char *out, uint32_t &used)
{
    write_out(out, used);
    used = 0;
    for (LaneView &view : views)
        spa_ringbuffer_read_update(&view.lane->ring, int32_t(view.index + view.done));
}

// One line to whichever handler the host set.
void call_one(const char *line)
{
    if (handler.call_kind) {
        const zulo::LineClass c = zulo::classify_line(line);
        handler.call_kind(line, c.kind, c.severity, handler.data);
    } else {
        handler.call(line, handler.data);
    }
}

// Hands each line of text (its "\n"s cut off) to the host's handler.
void call_handler(char *text, uint32_t len)
{
    char *line = text;
    for (uint32_t i = 0; i < len; i++)
        if (text[i] == '\n') {
            text[i] = '\0';
            call_one(line);
            line = text + i + 1;
        }
    if (line < text + len) { // a line cut short ends without one
        text[len] = '\0';
        call_one(line);
    }
}

// Where the writer's lines go in one pass: standard output (gathered in
// `out`, written when it fills or the pass ends) or the host's handler.
struct Output {
    LaneView (&views)[zulo::lane_count];
    char *out;
    uint32_t cap;
    uint32_t used = 0;

    void put(const char *text, uint32_t len)
    {
        static char line[immediate_max + line_max + 2];
        pthread_mutex_lock(&handler.lock);
        if (handler.call || handler.call_kind) {
            release_taken(views, out, used); // what came before goes out first
            memcpy(line, text, len);
            call_handler(line, len);
            pthread_mutex_unlock(&handler.lock);
            return;
        }
        pthread_mutex_unlock(&handler.lock);
        if (used + len > cap)
            release_taken(views, out, used);
        memcpy(out + used, text, len);
        used += len;
    }
};

// Coalescing on request (zulo_set_line_coalescing): a line equal to the one
// before is counted instead of written, and the count goes out as one line
// once the interval has passed since the run's first, or before a
// different line. Writer thread only, but for the interval.
struct Coalescing {
    std::atomic<int32_t> interval_ms{0};
    char last[immediate_max + line_max + 2];
    uint32_t last_len = 0;
    uint32_t repeats = 0;
    int64_t run_start_ns = 0;
} coalescing;

void put_repeats(Output &output, int64_t now)
{
    char text[96];
    const zulo::LineArg args[] = {zulo::LineArg(coalescing.repeats),
                                  zulo::LineArg(uint32_t((now - coalescing.run_start_ns) / 1000000))};
    output.put(text, zulo::format_line(text, sizeof text, "zuloton: last line repeated %u times in %u ms\n", args, 2));
    coalescing.repeats = 0;
    coalescing.run_start_ns = now;
}

// False when the line is counted rather than written.
bool coalesce(Output &output, const char *text, uint32_t len)
{
    const int32_t interval = coalescing.interval_ms.load(std::memory_order_relaxed);
    const int64_t now = now_ns(CLOCK_MONOTONIC);
    if (interval > 0 && len == coalescing.last_len && memcmp(text, coalescing.last, len) == 0) {
        coalescing.repeats++;
        if (now - coalescing.run_start_ns >= int64_t(interval) * 1000000)
            put_repeats(output, now);
        return false;
    }
    if (coalescing.repeats)
        put_repeats(output, now);
    if (interval > 0)
        memcpy(coalescing.last, text, len);
    coalescing.last_len = interval > 0 ? len : 0;
    coalescing.run_start_ns = now;
    return true;
}

// When the count still owed is due (CLOCK_MONOTONIC), or 0 when none is:
// the writer's one reason to wake without a line.
int64_t repeats_due_ns()
{
    const int32_t interval = coalescing.interval_ms.load(std::memory_order_relaxed);
    if (!coalescing.repeats)
        return 0;
    return interval > 0 ? coalescing.run_start_ns + int64_t(interval) * 1000000 : 1;
}

// A count owed once its interval passed, or coalescing was turned off.
void put_repeats_due(Output &output)
{
    const int32_t interval = coalescing.interval_ms.load(std::memory_order_relaxed);
    const int64_t now = now_ns(CLOCK_MONOTONIC);
    if (coalescing.repeats && (interval <= 0 || now - coalescing.run_start_ns >= int64_t(interval) * 1000000))
        put_repeats(output, now);
    if (interval <= 0)
        coalescing.last_len = 0;
}

// Writer side: everything the lanes hold, written out (or handed to the
// host's handler) in the order it was queued; true when there was something.
// The handler's lock is held for a call of the handler only, never for a
// write to standard output, which may block.
bool drain(char *out, uint32_t cap)
{
    static char text[immediate_max + line_max + 2];
    LaneView views[zulo::lane_count];
    bool ready[zulo::lane_count];
    for (int i = 0; i < zulo::lane_count; i++) {
        views[i].lane = &lanes[i];
        views[i].avail = uint32_t(spa_ringbuffer_get_read_index(&lanes[i].ring, &views[i].index));
        views[i].done = 0;
        ready[i] = peek(views[i]);
    }
    Output output{views, out, cap};
    bool any = false;
    for (;;) {
        int first = -1;
        for (int i = 0; i < zulo::lane_count; i++)
            if (ready[i] && (first < 0 || int32_t(views[i].next.order - views[first].next.order) < 0))
                first = i;
        if (first < 0)
            break;
        LaneView &view = views[first];
        const Record &r = view.next;
        spa_ringbuffer_read_data(&view.lane->ring, view.lane->data, lane_bytes,
                                 (view.index + view.done + sizeof r) & (lane_bytes - 1), text, r.length);
        uint32_t len = r.length;
        if (r.with_error) {
            const char *error = strerror(r.error);
            const uint32_t error_len = uint32_t(strnlen(error, line_max));
            memcpy(text + len, error, error_len);
            len += error_len;
            text[len++] = '\n';
        }
        if (coalesce(output, text, len))
            output.put(text, len);
        view.done += uint32_t(sizeof r) + r.length;
        any = true;
        ready[first] = peek(view);
    }
    put_repeats_due(output);
    release_taken(views, out, output.used);
    return any;
}

// The writer sleeps until a line is queued (or a flush, the exit, a
// coalesced count falls due), with no periodic look: an idle process pays
// nothing for it. While lines come it sleeps through a gathering time
// instead (producers do not wake it then; a flush cuts it short), so that
// a line a cycle costs a pass every 10 to 80 ms rather than a wake-up per
// line; a pass that finds nothing ends the burst.
void *run_writer(void *)
{
    static char out[16384]; // more than a record and its error text
    int64_t gather_ns = 0;  // 0: no burst, sleep until a line comes
    for (;;) {
        const uint32_t seen = writer.wake.seen();
        const uint32_t urgent = writer.wake.interrupts();
        const bool stop = __atomic_load_n(&writer.stop, __ATOMIC_ACQUIRE);
        const bool any = drain(out, sizeof out);
        pthread_mutex_lock(&writer.lock);
        pthread_cond_broadcast(&writer.written);
        pthread_mutex_unlock(&writer.lock);
        if (stop)
            break;
        const int64_t due = repeats_due_ns();
        const int64_t now = zulo::WakeWord::now_ns();
        if (any) {
            gather_ns = gather_ns ? (gather_ns * 2 < gather_most_ns ? gather_ns * 2 : gather_most_ns) : gather_first_ns;
            writer.wake.wait_quietly(urgent, due && due < now + gather_ns ? due : now + gather_ns);
        } else if (gather_ns && seen != writer.wake.seen()) {
            gather_ns = gather_first_ns; // a line came meanwhile after all
            writer.wake.wait_quietly(urgent, now + gather_ns);
        } else {
            gather_ns = 0;
            writer.wake.wait(seen, due);
            if (!writer.wake.interrupted_since(urgent)) // a line came: gather the rest of its burst first
                writer.wake.wait_quietly(urgent, zulo::WakeWord::now_ns() + gather_first_ns);
        }
    }
    return nullptr;
}

void init_conditions()
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&writer.written, &attr);
    pthread_condattr_destroy(&attr);
}

bool lanes_reached(const uint32_t (&target)[zulo::lane_count])
{
    for (int i = 0; i < zulo::lane_count; i++)
        if (int32_t(__atomic_load_n(&lanes[i].ring.readindex, __ATOMIC_ACQUIRE) - target[i]) < 0)
            return false;
    return true;
}

// Host thread: waits until every line queued before the call went out, or
// until the deadline (CLOCK_MONOTONIC). True when they did.
bool wait_written(int64_t deadline_ns)
{
    uint32_t target[zulo::lane_count];
    for (int i = 0; i < zulo::lane_count; i++)
        target[i] = __atomic_load_n(&lanes[i].ring.writeindex, __ATOMIC_ACQUIRE);
    writer.wake.interrupt();
    pthread_mutex_lock(&writer.lock);
    bool reached = lanes_reached(target);
    while (!reached && now_ns(CLOCK_MONOTONIC) < deadline_ns) {
        const timespec until = at_ns(deadline_ns);
        pthread_cond_timedwait(&writer.written, &writer.lock, &until);
        reached = lanes_reached(target);
    }
    pthread_mutex_unlock(&writer.lock);
    return reached;
}

// The text, cut to a line's length, with "\n" when newline; its length.
uint16_t copy_text(char *line, const char *text, bool newline)
{
    const size_t len = strnlen(text, line_max - 1);
    memcpy(line, text, len);
    if (newline)
        line[len] = '\n';
    return uint16_t(len + newline);
}

// In a fork's child only the forking thread lives on: the writer is gone, and
// the lines still queued are the parent's to write.
void after_fork_in_child()
{
    writer.lock = PTHREAD_MUTEX_INITIALIZER;
    writer.start_lock = PTHREAD_MUTEX_INITIALIZER;
    writer.running = false;
    writer.stop = false;
    writer.wake = zulo::WakeWord{};
    handler.lock = PTHREAD_MUTEX_INITIALIZER;
    host_lane_lock = PTHREAD_MUTEX_INITIALIZER;
    for (LaneRing &lane : lanes) {
        lane.ring.readindex = lane.ring.writeindex;
        lane.busy.store(false, std::memory_order_relaxed);
        lane.unreported.store(0, std::memory_order_relaxed);
    }
}

__attribute__((constructor)) void register_fork_handler() { pthread_atfork(nullptr, nullptr, after_fork_in_child); }

// At exit: what is queued goes out within the bound, then the writer ends. A
// writer stuck on an output that never drains is left to the process's end.
__attribute__((destructor)) void stop_writer_at_exit()
{
    pthread_mutex_lock(&writer.start_lock);
    if (writer.running) {
        const int64_t deadline = now_ns(CLOCK_MONOTONIC) + exit_wait_ns;
        // The host's objects may be gone by now (its static destructors ran
        // first): what is still queued goes to standard output. A handler
        // stuck in a call keeps it.
        const timespec handler_until = at_ns(now_ns(CLOCK_REALTIME) + exit_wait_ns / 4);
        if (pthread_mutex_timedlock(&handler.lock, &handler_until) == 0) {
            handler.call = nullptr;
            handler.call_kind = nullptr;
            handler.data = nullptr;
            handler.set.store(false, std::memory_order_release);
            pthread_mutex_unlock(&handler.lock);
        }
        wait_written(deadline - exit_wait_ns / 10);
        __atomic_store_n(&writer.stop, true, __ATOMIC_RELEASE);
        writer.wake.interrupt();
        const int64_t left = deadline - now_ns(CLOCK_MONOTONIC);
        const timespec until = at_ns(now_ns(CLOCK_REALTIME) + (left > 0 ? left : 0));
        if (pthread_timedjoin_np(writer.thread, nullptr, &until) == 0)
            writer.running = false;
    }
    pthread_mutex_unlock(&writer.start_lock);
}

} // namespace

void zulo::defer_formatted(Lane lane, zulopw_client *client, const char *format, const LineArg *args, int n)
{
    char text[line_max];
    Record header{};
    header.length = uint16_t(format_line(text, sizeof text, format, args, n));
    if (header.length && text[header.length - 1] != '\n')
        text[header.length - 1] = '\n'; // cut short: still a whole line
    queue(lane, client, header, text);
}

void zulo::defer_puts(Lane lane, zulopw_client *client, const char *text)
{
    char line[line_max];
    Record header{};
    header.length = copy_text(line, text, true); // the common case, without the formatter
    queue(lane, client, header, line);
}

void zulo::defer_error(Lane lane, zulopw_client *client, const char *prefix, int error)
{
    char line[line_max];
    Record header{};
    header.with_error = 1;
    header.error = error;
    header.length = copy_text(line, prefix, false);
    queue(lane, client, header, line);
}

bool zulo::line_handler_set() { return handler.set.load(std::memory_order_acquire); }

void zulo::queue_immediate(const char *text, uint32_t len)
{
    if (len == 0)
        return;
    // Cut to the lane's longest, and always a whole line.
    char line[immediate_max];
    uint32_t kept = len < immediate_max ? len : immediate_max - 1;
    memcpy(line, text, kept);
    if (line[kept - 1] != '\n')
        line[kept++] = '\n';
    Record header{};
    header.length = uint16_t(kept);
    start_writer();
    pthread_mutex_lock(&host_lane_lock);
    queue(Lane::host, nullptr, header, line);
    pthread_mutex_unlock(&host_lane_lock);
    // A host's lines are the writer's next work, not part of a burst.
    writer.wake.interrupt();
}

namespace {

int set_handler(void (*call)(const char *line, void *data), zulo_line_handler_with_kind call_kind, void *data)
{
    zulo::start_writer();
    if (pthread_equal(pthread_self(), writer.thread))
        return -EDEADLK; // from inside the handler, which the writer is running
    // What was printed before the call goes where it was meant to.
    zulo::flush_stdout();
    wait_written(now_ns(CLOCK_MONOTONIC) + switch_wait_ns);
    const bool set = call || call_kind;
    pthread_mutex_lock(&handler.lock);
    handler.call = call;
    handler.call_kind = call_kind;
    handler.data = set ? data : nullptr;
    handler.set.store(set, std::memory_order_release);
    pthread_mutex_unlock(&handler.lock);
    return 0;
}

} // namespace

int zulo_set_line_handler(void (*call)(const char *line, void *data), void *data)
{
    return set_handler(call, nullptr, data);
}

int zulo_set_line_handler_with_kind(zulo_line_handler_with_kind call, void *data)
{
    return set_handler(nullptr, call, data);
}

int zulo_set_line_coalescing(int32_t interval_ms)
{
    if (interval_ms < 0 || interval_ms > 60000)
        return -EINVAL;
    coalescing.interval_ms.store(interval_ms, std::memory_order_relaxed);
    writer.wake.interrupt(); // a count owed goes out by the new rule
    return 0;
}

void zulo::report_realtime_drops() { queue(Lane::realtime, nullptr, Record{}, nullptr); }

bool zulo::start_library_thread(pthread_t &thread, void *(*run)(void *), const char *name)
{
    // Normal priority whatever the caller's, and no signal of the host's
    // (SIGPIPE above all) ever lands on this thread.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
    sched_param normal{};
    pthread_attr_setschedparam(&attr, &normal);
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    const bool made = pthread_create(&thread, &attr, run, nullptr) == 0;
    if (made)
        pthread_setname_np(thread, name);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    pthread_attr_destroy(&attr);
    return made;
}

void zulo::start_writer()
{
    pthread_mutex_lock(&writer.start_lock);
    if (!writer.running) {
        init_conditions();
        writer.stop = false;
        writer.running = start_library_thread(writer.thread, run_writer, "zulo-lines");
    }
    pthread_mutex_unlock(&writer.start_lock);
}

int zulo_lines_flush(int32_t timeout_ms)
{
    zulo::start_writer();
    zulo::flush_stdout(); // immediate lines still in stdio's buffer come first
    const int64_t wait_ns = timeout_ms > 0 ? int64_t(timeout_ms) * 1000000 : 0;
    return wait_written(now_ns(CLOCK_MONOTONIC) + wait_ns) ? 0 : -1;
}
