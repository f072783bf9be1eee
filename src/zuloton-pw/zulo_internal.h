// SPDX-License-Identifier: MIT
// Helpers shared by the library's sources. Not installed.
#pragma once

#include "zulo_lines.h"
#include "zulo_objects.h"

#include <zuloton-pw/zuloton-pw.h>

#include <atomic>
#include <optional>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <pthread.h>

#include <spa/param/audio/raw.h>

struct pw_properties;

namespace zulo {

// Atomic access to plain fields of the C records. Acquire/release pair the
// lock-step flag with the bytes it hands over; counters are relaxed.
inline int32_t load_acquire(const int32_t *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline void store_release(int32_t *p, int32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
inline int32_t load_relaxed(const int32_t *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
inline void count(uint64_t *counter, uint64_t n = 1) { __atomic_fetch_add(counter, n, __ATOMIC_RELAXED); }

// Bytes of one sample: 4 for F32LE, 2 for S16LE (and anything else, as ever).
inline uint32_t sample_bytes(uint32_t spa_format) { return spa_format == SPA_AUDIO_FORMAT_F32_LE ? 4 : 2; }

// CLOCK_MONOTONIC through the vDSO: no system call, safe on the realtime thread.
// Every timed wait of the library counts on this clock.
inline int64_t monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// One turn of a busy wait: tells the processor the loop spins (a sibling
// hyperthread runs meanwhile), no system call.
inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Values of `stopping`.
constexpr int32_t stop_requested = 1;
constexpr int32_t destroy_requested = 2;

// Values of `teardown`: the first destroy claims the client, every later
// start, stop or destroy sees it and returns.
constexpr int32_t teardown_none = 0;
constexpr int32_t teardown_running = 1;
constexpr int32_t teardown_done = 2;

// Values of `get_open`: the kind of the open position, plus `open_abandoned`
// once a destroy stopped waiting for its send (that send frees the buffers).
constexpr int32_t open_none = 0;
constexpr int32_t open_locked = 1; // a handshake get: its thread holds the client's lock
constexpr int32_t open_ring = 2;   // a twin_cursor get
constexpr int32_t open_direct = 8; // a direct-path get: its thread fills a stream buffer
constexpr int32_t open_abandoned = 4;

// How long a host waits for the realtime side or for the lock, and how often
// it looks again at stop, destroy and stream loss meanwhile.
constexpr int64_t host_wait_ns = int64_t(ZULOPW_WAIT_TIMEOUT_MS) * 1000000;
constexpr int64_t host_wait_slice_ns = 50 * 1000000;

// Records the caller's open position of the given kind.
inline void open_position(zulopw_client *client, int32_t kind)
{
    __atomic_store_n(&client->open_thread, pthread_self(), __ATOMIC_RELAXED);
    store_release(&client->get_open, kind);
}

// A send closes the position of its kind that a get opened. Returns what
// get_open held (open_none when no such position was open); with
// open_abandoned in it the caller must free the client (release_remains)
// once it has let go of the lock.
int32_t close_position(zulopw_client *client, int32_t kind);
class WaitGuard;
// The buffers and the lock of a client whose destroy left them to the send
// of an open position: the sender's guard leaves first, then they are freed
// once every other thread has left its call, and only then is the position
// closed (a creation waits for that), so no count of the old record is left
// for a new one.
void release_remains(zulopw_client *client, WaitGuard &sender);

// One line for the first host call that finds the stream lost (deferred on
// `deferred` when the caller holds a lock); true when the stream is lost.
bool stream_lost(zulopw_client *client, const char *who, const char *what,
                 std::optional<Lane> deferred = std::nullopt);

// Counts a thread inside a host call or notify wait on the client, so that
// destroy frees nothing (the lock above all) while one is still inside.
// Entering and destroy's `stopping` store are both sequentially consistent:
// either the thread sees the destroy, or destroy sees the thread.
class WaitGuard {
public:
    explicit WaitGuard(zulopw_client *client) : client_(client)
    {
        __atomic_fetch_add(&client_->waiters, 1, __ATOMIC_SEQ_CST);
    }
    ~WaitGuard() { leave(); }
    // Leaves before the end of the scope (once).
    void leave()
    {
        if (client_)
            __atomic_fetch_sub(&client_->waiters, 1, __ATOMIC_SEQ_CST);
        client_ = nullptr;
    }
    WaitGuard(const WaitGuard &) = delete;
    WaitGuard &operator=(const WaitGuard &) = delete;
    bool destroying() const { return __atomic_load_n(&client_->stopping, __ATOMIC_SEQ_CST) == destroy_requested; }

private:
    zulopw_client *client_;
};

// True once the client should give up waiting: it is being stopped or
// destroyed, or its stream can no longer stream (server gone, error).
bool wait_abandoned(const zulopw_client *client);

// Bytes a host may write at a returned position (one second at the client's rate).
inline uint32_t room_bytes(const zulopw_client *client) { return ZULOPW_ROOM_BYTES(client); }

// One graph cycle's stream buffer, sized by the cycle rule.
struct Cycle {
    pw_buffer *buffer;
    spa_data *data;
    uint32_t frames; // maxsize / stride, reduced to `requested` when that is set
};

// Dequeues and sizes a cycle. False when there is nothing to fill: no buffer
// (line printed), a block without memory or a cycle of 0 frames (the buffer
// went back to the stream, empty).
bool cycle_begin(zulopw_client *client, pw_stream *stream, int32_t stride, Cycle &cycle);
// Fills in the chunk for frames frames and queues the buffer.
void cycle_end(pw_stream *stream, const Cycle &cycle, uint32_t frames, int32_t stride);
// True between a creation and its destroy (the library's single client).
bool client_live();

// Queues a buffer back with an empty chunk.
void queue_empty(pw_stream *stream, pw_buffer *buffer);

// A context for one stream whose data thread runs with realtime priority:
// client-rt.conf loads module-rt, which PipeWire 0.3's plain client
// configuration does not. Where that file does not exist, the default one.
pw_context *new_rt_context(pw_loop *loop);

// zulopw_init_stream, with `who` opening the line that a failure prints.
void init_stream(zulopw_client *client, pw_properties *props, const char *who);

// What build_stream could not make.
enum class Built { ok, no_context, no_server, no_stream, not_connected };
// On the client's thread loop (its lock held, or not yet running): the
// context and the connection when there are none, the stream (taking props)
// with its listeners, and its connect; the stream starts paused when
// `inactive`. On failure what it made is gone again but the context, and
// *error says why.
Built build_stream(zulopw_client *client, pw_properties *props, bool inactive, int *error);
// Destroys the stream and, unless keep_core, the connection, with the
// thread loop locked.
void close_stream(zulopw_client *client, bool keep_core = false);

// Reconnection after the server went away or the stream fell
// (zulopw_reconnect.cpp), on the client's thread loop. reconnect_init takes
// a copy of the stream's properties (may be null) and makes the backoff's
// timer; reconnect_free undoes it once the loop stopped.
void reconnect_init(zulopw_client *client, pw_properties *props);
void reconnect_free(zulopw_client *client);
// Listens to the connection for the server's loss; before the stream is
// made on it, so that the loss is known when the stream reports its fall.
void watch_server(zulopw_client *client);
void unwatch_server(zulopw_client *client);
// True while a lost stream is being rebuilt (the loss line says so).
bool reconnecting(const zulopw_client *client);
// True while the rebuild is one after the server's loss (not a stream's fall).
bool server_lost(const zulopw_client *client);
// The stream streams: after a rebuild, the host's calls work again.
void on_streaming(zulopw_client *client);
// The stream fell to error or unconnected (state listener): `connected` is
// 0, and unless the connection's loss or a destroy deals with it already,
// the stream is rebuilt: at once on its connection, or with the backoff's
// delay and a new connection when a rebuilt one falls again before it
// streamed or within a second after.
void on_stream_fell(zulopw_client *client);
// Realtime side, at every cycle: the first cycle of a rebuilt stream counts
// the reconnection and sets `connected`.
void reconnect_cycle(zulopw_client *client);

// Duration of frames at the client's rate; 0 without a format.
inline int64_t frames_ns(const zulopw_client *client, uint32_t frames)
{
    const uint32_t rate = client->format ? client->format->info.rate : 0;
    return rate ? int64_t(frames) * 1000000000 / rate : 0;
}

// The realtime side waits (for the end of the host's turn, for the client's
// lock) at most a quarter of the graph's actual cycle, or of the client's
// period (fpc / rate) when that is shorter: the graph's other nodes then
// keep three quarters of their cycle whatever the host does. The cycle is
// cycle_frames, the `requested` of the cycle's buffer: the client's share of
// the driver's quantum at the client's rate (through the resampler), so it
// measures the graph's cycle in the client's own units. 0 (not known) gives
// the period.
inline int64_t host_wait_limit_ns(const zulopw_client *client, uint32_t cycle_frames = 0)
{
    const int64_t cycle_ns = frames_ns(client, cycle_frames);
    const int64_t period_ns = client->period_ns;
    const bool cycle_shorter = cycle_ns > 0 && (period_ns <= 0 || cycle_ns < period_ns);
    return (cycle_shorter ? cycle_ns : period_ns) / 4;
}

// The waits of one cycle share one deadline: begin_cycle_waits sets it as a
// process callback begins (now and the bound for a cycle of cycle_frames),
// end_cycle_waits clears it once the cycle's notify callback returned.
// wait_deadline gives it, or outside a cycle now and the bound of the last
// cycle. Realtime thread.
void begin_cycle_waits(const zulopw_client *client, uint32_t cycle_frames);
void end_cycle_waits();
int64_t wait_deadline(const zulopw_client *client);

// How long one lock-step turn may take from the host's side: the client's
// period, or the graph's cycle when that is longer (a forced quantum above
// fpc answers a get once a cycle). 0 when neither is known.
inline int64_t host_turn_ns(const zulopw_client *client, uint32_t cycle_frames)
{
    const int64_t cycle_ns = frames_ns(client, cycle_frames);
    return cycle_ns > client->period_ns ? cycle_ns : client->period_ns;
}

// Pending bytes past which a line reports audio piling up (a cycle's "BUFFER
// UNDERRUN", a send's "EXTREME BUFFER UNDERRUN DETECTED"). A healthy turn
// leaves less than one host block (fpc frames) beyond the demand of the
// cycle, so the limit is the demand, one block, and what `figure` leaves
// beyond two blocks. Where the cycle takes one period of fpc frames this is
// `figure` itself; on a longer cycle, or with blocks larger than half of
// figure, the line keeps its meaning instead of firing on every cycle.
inline uint64_t pending_warn_limit(const zulopw_client *client, uint64_t demand_bytes, uint64_t figure)
{
    const uint64_t block = uint64_t(client->format->fpc > 0 ? client->format->fpc : 0) *
                           uint64_t(client->format->stride > 0 ? client->format->stride : 0);
    // The figures count bytes of 16-bit frames: as many frames of wider samples.
    figure = figure * sample_bytes(client->format->info.format) / 2;
    return demand_bytes + block + (figure > 2 * block ? figure - 2 * block : 0);
}

// The next cycle's demand, kept per cycle by the process callbacks (and the
// direct path's get): the larger of the last two cycles' frames while they
// differ by a resampler's rounding, the last one after a change of quantum,
// or fpc before the first cycle. A cycle notes the frames it asked for and
// the frames it got (taken); a call for the rest of a cycle that got too few
// changes nothing. Any thread; no lock.
void note_cycle(const zulopw_client *client, uint32_t frames, uint32_t taken);
uint32_t next_cycle_frames(const zulopw_client *client);
// Frames of the last cycle (0 before the first): the graph's actual cycle,
// for the bound of the realtime side's waits.
uint32_t last_cycle_frames(const zulopw_client *client);
// A new or destroyed record starts again from fpc.
void forget_cycles(const zulopw_client *client);

// Bytes of the handshake profiles waiting for a cycle. The host commits them
// under the lock with a release store; the realtime side may look without it.
inline uint32_t pending_bytes(const zulopw_client *client)
{
    const int32_t pending = load_acquire(&client->write_pos);
    return pending > 0 ? uint32_t(pending) : 0;
}

// The client's lock: error-checking and priority-inheriting.
void init_client_lock(pthread_mutex_t *lock);
// Pauses between the tries of lock_until where the kernel cannot wait: the
// realtime side's (a small part of its quarter-period wait) and a host's.
constexpr int64_t rt_lock_pause_ns = 20000;
constexpr int64_t host_lock_pause_ns = 100000;
// pthread_mutex_clocklock until a CLOCK_MONOTONIC deadline (ns): 0, or its
// error (ETIMEDOUT, EDEADLK). Where the kernel cannot wait so (no
// FUTEX_LOCK_PI2), tries until the deadline instead, sleeping pause_ns
// between tries.
//
// Both sides first try the lock for a short while without sleeping (spin_ns,
// never past the deadline): each holds it for a copy, a microsecond or two,
// and a sleep on a priority-inheriting lock costs two system calls and a
// wake-up on each side, ten times that. The realtime side spins less: a host
// may hold the lock while it writes a long block.
constexpr int64_t rt_lock_spin_ns = 4000;
constexpr int64_t host_lock_spin_ns = 30000;
int lock_until(pthread_mutex_t *lock, int64_t deadline_ns, int64_t pause_ns = rt_lock_pause_ns,
               int64_t spin_ns = rt_lock_spin_ns);
// timespec of a CLOCK_MONOTONIC time in ns.
timespec monotonic_timespec(int64_t ns);
// Host side: the client's lock within ZULOPW_WAIT_TIMEOUT_MS. 0, EDEADLK (the
// caller holds it), ETIMEDOUT, or ECANCELED when give_up_on_stop and the
// client is stopped, destroyed or its stream lost meanwhile.
int lock_for_host(zulopw_client *client, bool give_up_on_stop);
// Realtime side of signal_spice: sleeps while *flag is 0, until the deadline
// (CLOCK_MONOTONIC, ns) or a wake; may return early, so callers loop.
void sleep_while_zero(int32_t *flag, int64_t deadline_ns);
void wake_flag_sleepers(int32_t *flag);

// A lock-step get spins at most this many turns (host_turn_ns); beyond that
// the realtime side has stopped answering (server gone, stream stalled).
constexpr int64_t host_spin_periods = 4;

// Called from the spin of a lock-step get at each look at the clock, after
// waited_ns of waiting: past host_spin_periods it sleeps a slice (a quarter
// period, at most 1 ms), so that a realtime host leaves its core to others;
// before, it naps (0.1 ms) only when the process has an RLIMIT_RTTIME to
// stay under.
void spin_pause(const zulopw_client *client, int64_t waited_ns, int64_t now);

// notif_spice's turns. The realtime side notes when it hands the host its
// turn (note_turn_handed, realtime thread). A get that finds the turn still
// ahead on a realtime thread sleeps until half a cycle after the last turn
// before it spins (nap_before_turn, host thread): a realtime thread that
// never sleeps leaves the normal tasks of its CPU nothing, and the kernel's
// guard for them (the fair server, or throttling) then stops it for tens of
// milliseconds at once. Half a cycle is far earlier than the next turn,
// so the spin still meets it.
void note_turn_handed();
void nap_before_turn(const zulopw_client *client);

// The host's stream properties (zulo_stream_props.cpp), host threads only.
// set_stream_property: key and value as zulo_config_set_stream_property
// (null value: the library's own again), `who` opening the refusal's line.
int set_stream_property(const char *who, const char *key, const char *value);
// zulo_config_init forgets them all.
void clear_stream_properties();
// Channel names ("FL,FR", "FL FR" or "[ FL FR ]") into ids; on failure -EINVAL
// and what is wrong in `bad`.
int parse_positions(const char *text, uint32_t (&out)[SPA_AUDIO_MAX_CHANNELS], uint32_t &count, char (&bad)[32]);
// The positions of an audio.position that was set into info (true), or a
// line and false when they do not fit its channels.
bool stream_positions(spa_audio_info_raw &info);
// Lays the host's properties over the library's own in props, at creation.
void apply_stream_properties(pw_properties *props);
// " (stream properties set by the host: k=v ...)" for the client created
// last, or "" when the host set none: for the line of a stream that falls.
const char *stream_properties_note();

// The sample format (zulo_sample_format.cpp), host threads only: the next
// client's (an SPA_AUDIO_FORMAT_*), set by name ("s16", "f32") with a line
// naming `who` on refusal; zulo_config_init puts back S16LE.
uint32_t configured_format();
int set_sample_format(const char *who, const char *name);
void reset_sample_format();
const char *format_name(uint32_t spa_format);
// A typed get (zulopw_write_begin, _f32) for another sample format than the
// client plays (`wants`, an SPA_AUDIO_FORMAT_*): true, with a line once per
// client naming the call that fits.
bool refuse_other_format(zulopw_client *client, const char *who, uint32_t wants);

// The first host call (get, release, timing) on a client that was never
// started says so, once (zulopw_misuse.cpp). `who` names the call.
void note_unstarted_call(const zulopw_client *client, const char *who);
// The row a transfer call on client dispatches to: the active profile, or
// the client's own (named once) when the active one was changed to another
// transfer row while the client lives.
uint32_t dispatch_profile(zulopw_client *client, const char *who, bool holds_lock = false);

// The direct path's turn (zulopw_direct_wait.cpp): a send queues the buffer
// (or holds it for the next cycle when its own cycle's wait is over), counts
// and wakes the cycle that waits for it; a buffer the host gives back goes
// to the stream empty; stop, destroy and the stream's fall wake the host's
// wait and the cycle's. Host thread, with the thread loop's lock held.
void direct_send(zulopw_client *client, pw_buffer *buffer);
void direct_give_back(zulopw_client *client, pw_buffer *buffer);
void wake_direct_waiters(zulopw_client *client);
// The cycle's wait for the send after the turn `sends`, before it sleeps:
// a spin of a few tens of microseconds at most (zulopw_direct_spin.cpp),
// with direct_cycle_waiting 2 meanwhile, so that a send needs no wake.
void direct_spin_for_send(zulopw_client *client, int32_t sends, int64_t deadline_ns);

// The buffer a direct-path host holds (zulopw_direct_hold.cpp), with the
// thread loop's lock held. direct_held_current: it is the live stream's.
// direct_let_go: it goes back to its stream empty, or, the stream having
// been set aside, that stream goes. direct_set_aside: when the stream about
// to be destroyed is the held buffer's, it is set aside instead (with the
// connection when with_core), inactive, until the host lets go of the
// buffer; true then. direct_forget_set_aside: a destroy ends what was set aside.
bool direct_held_current(const zulopw_client *client);
void direct_let_go(zulopw_client *client);
bool direct_set_aside(zulopw_client *client, bool with_core);
void direct_forget_set_aside(zulopw_client *client);

// Maps every page of a zeroed block (calloc's) in now, before the first
// cycle (zulopw_resident.cpp); its bytes stay zero.
void make_resident(uint8_t *block, size_t bytes);
// The active profile reads a cursor of its own (twin_cursor, audio_format).
bool cursor_profile_active();

// Cycles that process_sine queued, for the self-tests' own report.
extern std::atomic<uint64_t> sine_cycles;

// Runs change(client, arg) one at a time with start, stop and a destroy's
// teardown (the lifecycle's mutex); -EINVAL without running it once a
// destroy claimed the client.
int with_lifecycle(zulopw_client *client, int (*change)(zulopw_client *, int), int arg);

// Timing, pause and the cap (zulopw_timing.cpp). The state is made with the
// buffers (false when it cannot be) and freed with them.
bool timing_init(zulopw_client *client);
void timing_free(zulopw_client *client);
// Realtime side, around the take of a cycle (nothing that waits between):
// begin before the pending audio moves, publish once it did, with the frames
// taken and the stream whose time goes with them.
void timing_begin(zulopw_client *client);
void timing_publish(zulopw_client *client, pw_stream *stream, uint32_t taken);
// A new stream (creation, rebuild) or a start: older cycles' figures are void.
void timing_new_stream(zulopw_client *client);
// A start clears the pause; true when the client was paused (its stream is
// then inactive and the start resumes it). A stop ends what a pause acts on.
bool timing_on_start(zulopw_client *client);
void timing_on_stop(zulopw_client *client);
// True while zulopw_pause holds the client: no cycle runs.
bool paused(const zulopw_client *client);
// After a release: the oldest pending frames beyond the cap go, counted.
// cap_handshake with the client's lock held; cap_ring takes it if it must.
void cap_handshake(zulopw_client *client);
void cap_ring(zulopw_client *client);

// The pull mode (zulopw_pull.cpp). process_pull is the stream's process
// callback while a fill callback is set; hidden, so no host holds it.
void process_pull(void *context);
bool pull_mode(const zulopw_client *client);
// A transfer call under the pull mode: true, with a line once per client.
bool refuse_pull_transfer(zulopw_client *client, const char *who);

// What a host sees of the direct path (zulopw_direct_observe.cpp). A send
// notes its frames before it queues or holds the buffer; a cycle of
// process_spoofed_loop counts itself and publishes the stream's timing as
// it returns (a watch for the length of the callback); the pending frames
// are those sent and held back for the next cycle.
void direct_note_send(zulopw_client *client, pw_buffer *buffer, uint32_t frames);
int32_t direct_pending_frames(const zulopw_client *client);
class DirectCycleWatch {
public:
    DirectCycleWatch(zulopw_client *client, pw_stream *stream);
    ~DirectCycleWatch();
    DirectCycleWatch(const DirectCycleWatch &) = delete;
    DirectCycleWatch &operator=(const DirectCycleWatch &) = delete;

private:
    zulopw_client *client_;
    pw_stream *stream_;
    uint64_t played_before_;
};

// Which of the library's process callbacks a stream calls
// (zulopw_process_kind.cpp). The kind is worked out when a callback is
// installed (zulopw_init_events, zulopw_update_process, creation), so a host
// whose address for it is its own PLT entry (a -no-pie executable) still
// gets the library's behaviour, and a host's own function of the same name
// never does.
enum class ProcessKind : int32_t { none = 0, foreign, handshake, twin_cursor, audio_format, direct, pull, sine };
// Host thread: the kind of a callback address (may look it up in the loader).
ProcessKind process_kind_of(void (*process)(void *));
// Records the kind of the callback about to go into client->events.
void note_process(zulopw_client *client, void (*process)(void *));
// The kind of the callback in client->events now. Any thread; no lookup.
ProcessKind process_kind(const zulopw_client *client);

// Client record behind a process callback's data.
inline zulopw_client *client_of(void *context) { return static_cast<zulopw_process_context *>(context)->self; }

} // namespace zulo
