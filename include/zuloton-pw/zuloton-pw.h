/* SPDX-License-Identifier: MIT */
/*
 * zuloton-pw: an audio playback client on the PipeWire media server.
 *
 * One client per process. The host creates it, starts it, and then again and
 * again asks for a write position, writes interleaved signed 16-bit
 * little-endian frames there and releases them with a frame count. PipeWire
 * calls the client's process callback once per graph cycle on its realtime
 * thread; the callback moves the pending audio into a stream buffer. How the
 * two threads hand over is chosen by the active transfer profile, which a JSON
 * configuration file names (default: "notif_spice").
 *
 * This is the library's full interface: the client record, the profiles'
 * own functions and tables, the data objects, the building blocks. It
 * includes PipeWire's headers. A host needs none of that: <zuloton-pw/host.h>
 * (which this header includes) declares the calls a host makes, typed, with
 * an opaque client and no PipeWire header; the two may be used together.
 *
 * A complete host on this interface, playing one second of a 441 Hz square wave at the
 * client's rate and channel count. Each block is as long as the next graph
 * cycle will take (zulopw_next_cycle_frames), so the host keeps pace with any
 * graph: its own 44100 Hz period of fpc frames, a 48000 Hz desktop graph that
 * resamples the stream, or a longer quantum. It builds as C or C++:
 *
 *   cc demo.c $(pkg-config --cflags --libs zuloton-pw)
 *
 * PipeWire's headers use POSIX names: a strict -std=c11 build adds
 * -D_POSIX_C_SOURCE=200809L (the default gnu dialects need nothing). Where
 * the library lies outside the loader's directories (/usr/local/lib before
 * an ldconfig, a staged install), add
 * -Wl,-rpath,$(pkg-config --variable=libdir zuloton-pw).
 *
 *   #include <zuloton-pw/zuloton-pw.h>
 *
 *   int main(void)
 *   {
 *       zulo_config_init(NULL);                     // the defaults; or a JSON file's path
 *       zulopw_client *c = zulopw_create("demo", NULL, NULL);
 *       if (!c)
 *           return 1;                               // the reason was printed
 *       const int rate = (int)c->format->info.rate;
 *       const int channels = (int)c->format->info.channels;
 *       zulopw_start(c);
 *       for (int sent = 0; sent < rate;) {
 *           int16_t *out = (int16_t *)zulopw_get_buffer(c);
 *           if (!out)
 *               break;                              // stopped, or the server is away
 *           int frames = zulopw_next_cycle_frames(c); // what the next cycle takes
 *           for (int i = 0; i < frames; i++)
 *               for (int ch = 0; ch < channels; ch++) // 441 Hz: 882 half-waves a second
 *                   out[i * channels + ch] = (sent + i) * 882 / rate % 2 ? 8000 : -8000;
 *           zulopw_release_buffer(c, frames);
 *           sent += frames;
 *       }
 *       zulopw_stop(c);
 *       zulopw_destroy(c);
 *       return 0;
 *   }
 *
 * Threads. Every function is called from the host's threads unless its
 * documentation says otherwise. Process callbacks (process_*) and notify
 * callbacks (callback_*) run on PipeWire's realtime thread and are exported so
 * that a host can put them into tables of its own; a host never calls them.
 *
 * Diagnostics are single lines on standard output. They never stop an
 * operation. Functions given a null client print a line and return their
 * failure value (null, -1, or nothing).
 *
 * Server restarts (this library's addition). When the connection to the
 * PipeWire server breaks (the server stopped or crashed), the client plays on
 * by itself: its thread loop tears down the context, the connection and the
 * stream and builds them again, with the same properties, format and process
 * callback, first at once, then after 50 ms, doubling up to 0.8 s, for as
 * long as the client lives. The first cycle on a server that answers follows
 * within a second, once a session manager links the stream. Meanwhile:
 *   - one line at the loss ("zuloton: stream unconnected: ...; reconnecting")
 *     and one at the reconnection ("zuloton: reconnected ..."), none per call;
 *   - every get returns null at once and every release -1, committing
 *     nothing (the lock-step gets do not wait); a host retries a moment later;
 *   - audio pending at the loss (handshake profiles) is dropped, counted in
 *     zulopw_stats.dropped_frames, rather than played late on the new server;
 *   - twin_cursor and audio_format keep both cursors: the reader goes on from
 *     where it stood, the host's writes from where they were;
 *   - zulopw_stats.connected is 0 until the first cycle on the new stream;
 *     stop, start and destroy work as ever.
 * Once the new stream streams the calls work again (one line), and its first
 * cycle counts one more in zulopw_stats.reconnects and sets `connected`.
 * A stream that falls to error or unconnected while the server lives (its
 * node destroyed by a session manager or a user, the stream refused for want
 * of a sink) is rebuilt the same way and under the same rules: on the same
 * connection at once ("zuloton: stream ...; reconnecting" at the fall,
 * "zuloton: reconnected the stream ..." at the return); a rebuilt stream
 * that falls again before it streamed, or within a second after, is rebuilt
 * with a new connection after 50 ms, doubling up to 0.8 s; a stream that
 * streamed for a second is rebuilt at once again at its next fall. The
 * library's own stop, start, destroy and rebuilds never count as a fall.
 * zulopw_set_reconnect turns all of this off: a lost stream then stays lost
 * (calls fail, the first with a line) until the host destroys the client.
 *
 * Write room. A position that a get returns offers room for one second of
 * audio: format->info.rate frames (ZULOPW_ROOM_BYTES(client) bytes). A host
 * writes at most that many frames there before its release. A release that
 * claims more is clamped to the room, with a line.
 */
#ifndef ZULOTON_PW_H
#define ZULOTON_PW_H

#include <pthread.h>
#include <stdint.h>

#include <pipewire/context.h>
#include <pipewire/core.h>
#include <pipewire/stream.h>
#include <pipewire/thread-loop.h>
#include <spa/param/audio/raw.h>
#include <spa/utils/hook.h>

#include <zuloton-pw/host.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Wrap point of a client's sample buffer: ten seconds of 44100 Hz stereo. */
#define SAMPLE_BUFFER_CAPACITY 1764000u
/* The pending-audio lines of the handshake profiles speak of audio piling up
 * beyond what a healthy turn leaves: the demand of the cycle (what a cycle
 * takes, or for a release what the next cycle will take), one block of fpc
 * frames, and these figures less two such blocks (none when a block is more
 * than half of them). Where the cycle takes one period of fpc frames that is
 * the figure itself: a cycle that finds more pending bytes than
 * PENDING_WARN_BYTES prints "BUFFER UNDERRUN", a release that leaves more
 * than HANDOFF_WARN_BYTES prints "EXTREME BUFFER UNDERRUN DETECTED". On a
 * longer quantum (or with more channels) the line thus fires at as much
 * beyond the cycle's demand, not on every cycle of a healthy play. The
 * figures count bytes of 16-bit frames: a float client (zulo_config_set_format)
 * takes them twice, so that they mean as many frames. */
#define PENDING_WARN_BYTES 5000
#define HANDOFF_WARN_BYTES 100000
/* Size of the scratch block in which the stream's format parameter is built. */
#define ZULOPW_POD_SIZE 4096u

/* Bytes a host may write at a position that a get returned. */
#define ZULOPW_ROOM_BYTES(client) \
    ((uint32_t)(client)->format->info.rate * (uint32_t)(client)->format->stride)

/* audio_format's loop, in bytes: the whole allocation (alloc_size) in whole
 * frames. See process_audio_format. */
#define ZULOPW_LOOP_BYTES(client) \
    ((client)->alloc_size - (client)->alloc_size % (uint32_t)(client)->format->stride)

/* ---------------------------------------------------------------- records */

/* The negotiated audio description of a client. */
typedef struct zulopw_format {
    struct spa_audio_info_raw info; /* format, flags, rate, channels, positions */
    int32_t stride;                 /* bytes per frame: info.channels * 2 (S16LE), * 4 (F32LE) */
    int32_t fpc;                    /* frames per cycle */
} zulopw_format;

/* The library's reconnection state of a client; opaque. */
struct zulopw_reconnect;
/* The client's timing, pause and cap; opaque. */
struct zulopw_timing_state;

/* One playback client. Fields up to `lock` are the record every profile
 * works on; the fields after it are this library's own bookkeeping. The
 * record must not move while its stream exists (the stream keeps the
 * addresses of `events` and `stream`). */
struct zulopw_client {
    uint8_t *sbuf;          /* sample buffer: interleaved S16LE frames (F32LE: see zulo_config_set_format) */
    int32_t write_pos;      /* write cursor, bytes from sbuf; under the handshake profiles the
                               bytes pending from sbuf + pending_at on */
    uint32_t capacity;      /* wrap point of the sample buffer, bytes */
    uint8_t *pod_buf;       /* scratch for the format parameter */
    int32_t read_pos;       /* read cursor of the cursor profiles, bytes */
    uint32_t pod_size;      /* size of pod_buf */
    struct pw_thread_loop *loop;
    struct pw_stream_events events; /* the stream's event table, used in place */
    /* Process context: these four follow each other. Process callbacks get
     * the address of `stream` as their data. */
    struct pw_stream *stream;
    struct pw_properties *props;
    zulopw_format *format;
    zulopw_client *self;
    void (*callback)(void *data); /* notify callback, once per cycle */
    void *callback_data;
    struct pw_buffer *held_buffer; /* the direct path's buffer between get and send */
    pthread_mutex_t lock;

    /* This library's additions. */
    uint32_t alloc_size;     /* bytes of the block that sbuf points at */
    int32_t stopping;        /* 1 after stop, 2 from destroy on: waiters give up (atomic) */
    int32_t stream_lost;     /* set when the stream fell to error/unconnected (atomic) */
    int32_t get_open;        /* a get returned a position and its send is due (atomic): 1 a handshake
                                get (its thread holds the lock), 2 a twin_cursor get, 8 a direct-path
                                get; 4 is added by a destroy that stopped waiting for the send */
    int32_t live;            /* 1 between a create and its destroy (atomic) */
    int32_t waiters;         /* threads inside a get, send or notify wait (atomic) */
    int64_t period_ns;       /* fpc / rate; the realtime side waits for the host a quarter of it, or
                                of the graph's cycle when that is shorter, at most */
    struct pw_context *context; /* the stream's context and connection */
    struct pw_core *core;
    struct spa_hook events_listener; /* `events`, the table the stream calls */
    struct spa_hook stream_listener; /* the library's own state listener */
    zulopw_stats stats;
    int32_t pending_at;      /* handshake profiles: offset of the first pending byte (the cycle
                                reads on from there instead of moving the rest to the front) */
    int32_t lost_reported;   /* the stream's loss was reported to the host (atomic) */
    pthread_t open_thread;   /* the thread whose get opened the position in get_open (atomic) */
    struct zulopw_reconnect *reconnect; /* made with the stream; see zulopw_set_reconnect */
    int32_t teardown;        /* 1 while a destroy tears the client down, 2 once it did (atomic):
                                start, stop and further destroys return at once */
    int32_t rt_users;        /* host threads using the context's thread utilities (atomic): a
                                rebuild after the server's loss keeps the context until they left */
    uint32_t node_id;        /* the stream's node while connected, else SPA_ID_INVALID (atomic) */
    uint32_t profile_id;     /* the profile the client was created with */
    int32_t started;         /* set by the first zulopw_start (atomic) */
    int32_t misuse_reported; /* misuse lines printed, one bit each (atomic) */
    int32_t direct_turns;    /* cycles that asked process_spoofed_loop for a buffer (atomic) */
    int32_t direct_sends;    /* buffers the direct path queued (atomic); a turn's cycle waits for one */
    int32_t direct_waiting;  /* a host is inside zulopw_wait_sbuf_spoofed_loop (atomic) */
    int32_t direct_seen;     /* the turn that the host's last wait answered (host thread) */
    int32_t direct_cycle_waiting; /* a cycle waits for the next direct-path send (atomic) */
    struct zulopw_timing_state *timing; /* made with the buffers; see zulopw_get_timing */
    struct pw_buffer *direct_late; /* a direct-path buffer sent after its cycle's wait: the next
                                      cycle queues it and hands the turn at once (atomic) */
    int32_t direct_queueing; /* a thread queues into the stream for the direct path (atomic) */
    int32_t direct_prompt;   /* the host's sends in a row within a cycle's wait of their turn (atomic) */
    int64_t direct_turn_ns;  /* CLOCK_MONOTONIC of the last turn handed (atomic) */
    /* The pull mode (zulopw_set_fill_callback) and the direct path's counts. */
    int32_t (*fill)(void *data, void *out, int32_t frames); /* the host's fill callback, or null (atomic) */
    void *fill_data;
    void (*fill_replaced)(void *context); /* the process callback the pull mode took the place of */
    uint64_t direct_sent_frames; /* frames the direct path's sends gave (atomic); those not held
                                    back for the next cycle count as played */
    void (*process_noted)(void *); /* the process callback last installed, and its kind (the library's */
    int32_t process_kind;          /* own, whatever address the host passed for it) (atomic) */
    struct pw_stream *direct_held_stream; /* the stream held_buffer came from */
    struct pw_stream *direct_aside;       /* a replaced stream whose buffer a host still fills, and */
    struct pw_core *direct_aside_core;    /* its connection if that was replaced too: kept until the send */
    int32_t teardown_inside; /* a teardown runs (atomic): a second one beside it would free twice */
};

/* The data a process callback receives: the address of a client's `stream`
 * field, read as this group of four. */
typedef struct zulopw_process_context {
    struct pw_stream *stream;
    struct pw_properties *props;
    zulopw_format *format;
    zulopw_client *self;
} zulopw_process_context;

/* The configuration from which a client is built. */
typedef struct zulo_config_record {
    uint32_t *profile; /* points at zuloexp_profile */
    int32_t fpc;       /* frames per cycle, default 64 */
    int32_t channels;  /* default 2 */
    int32_t depth;     /* bits per sample, default 16; only the format test reads it */
    int32_t rate;      /* Hz, default 44100; no key in the file sets it */
} zulo_config_record;

/* A generic operation slot of the profile table; each row casts it to the
 * type of its own operation (see zulopw_get_buffer). */
typedef void (*zuloexp_op)(void);

/* One row of the profile table. */
typedef struct zuloexp_entry {
    zuloexp_op get_sbuf;               /* reached by zulopw_get_buffer */
    zuloexp_op send_sbuf;              /* reached by zulopw_release_buffer */
    void (*process)(void *context);    /* the stream's process callback */
    void (*callback)(void *client);    /* the profile's notify callback */
    void *reserved[12];                /* always null */
} zuloexp_entry;

/* ---------------------------------------------------------- data objects */

/* The configuration in use; null until the library's constructor ran. Written
 * only by zulo_config_init/parse_json; no lock guards it. */
extern ZULO_API zulo_config_record *zulo_config;

/* The active profile id (0..7). Read afresh by every creation and dispatch.
 * zulo_config_init sets it (3, or the file's profile). A host that chooses
 * the profile in code writes it, or calls zulo_config_set_profile, after
 * zulo_config_init and before zulopw_create, on the thread that creates the
 * client. A write while a client exists sends the next get and release to the
 * new row's operations, while the stream keeps the callbacks of the row it
 * was built with: only row 0's operations (see zulopw_get_buffer) are meant
 * for that. */
extern ZULO_API uint32_t zuloexp_profile;

/* Profile names by id: "stable", "audio_format", "notif_callback",
 * "notif_spice", "signal_spice", "twin_cursor", null, null. */
extern ZULO_API const char *const zuloexp_profile_name[8];

/* The profile table, filled once when the library is loaded. */
extern ZULO_API zuloexp_entry zulo_experiment_dispatcher[8];

/* Lock-step flag of notif_spice and signal_spice: 1 while a released block
 * waits for the realtime side's answer. Access it only atomically
 * (__atomic_load_n / __atomic_store_n); never reset by the library. */
extern ZULO_API int32_t buffer_ready;

/* Condition variable of signal_spice, used with the client's lock: a host's
 * get waits on it (pthread_cond_clockwait on CLOCK_MONOTONIC), the realtime
 * side signals it. The realtime side itself sleeps on buffer_ready, which a
 * signal_spice send wakes. */
extern ZULO_API pthread_cond_t buffer_signal;

/* -------------------------------------------------------- configuration */

/* zulo_config_init, zulo_config_set_profile, the rate, channels and fpc
 * setters and zulo_config_set_stream_property: see <zuloton-pw/host.h>. */

/* Applies the JSON file at path over the current configuration, without
 * restoring defaults. Returns 1 when a document with a root value was read
 * (whether or not a key applied), 0 otherwise (null path, unreadable file,
 * a path that is not a regular file such as a directory, FIFO or device,
 * invalid JSON), with nothing printed or changed in that case. */
ZULO_API int parse_json(const char *path);

/* ------------------------------------------------------ profile machinery */

/* Id of a profile name (exact, case-sensitive). For an unknown name prints
 * "Invalid profile '<name>'" and returns the current zuloexp_profile. A null
 * name is treated as unknown. */
ZULO_API uint32_t zuloexp_profile_by_name(const char *name);

/* Name of a profile id; "invalid" for ids 6, 7 and above 7. Never null. */
ZULO_API const char *zuloexp_name_by_profile(uint32_t id);

/* Fill the host-side and notify slots, and the process slots, of the table.
 * Run by the library's constructor; calling them again stores the same values. */
ZULO_API void zuloexp_pw(void);
ZULO_API void zuloexp_callbacks(void);

/* The host's transfer calls: forward their arguments to the active row's
 * get_sbuf / send_sbuf and return its result.
 *   Rows 2..5:  void *zulopw_get_buffer(client)         -> write position
 *               intptr_t zulopw_release_buffer(client, int32_t frames) -> 0
 *   Row 0 (stable): zulopw_get_buffer(client, void (*process)(void *))
 *               replaces the process callback and returns null;
 *               zulopw_release_buffer(client, void *buf, uint32_t size)
 *               swaps the sample buffer and returns the previous one.
 * A row without the operation (profiles 1, 6, 7, or an id above 7): a line,
 * null from get and -1 from release. Host thread only.
 * zuloexp_profile is read at every call; for the library's live client a
 * change to another transfer row (anything but 0, stable) is named once and
 * the client's own row is used, since its stream was built for that row's
 * protocol. The first transfer call on a client that was never started
 * says so once (nothing plays before zulopw_start). */
ZULO_API void *zulopw_get_buffer(zulopw_client *client, ...);
ZULO_API intptr_t zulopw_release_buffer(zulopw_client *client, ...);

/* -------------------------------------------------- client and lifecycle */

/* zulopw_create, zulopw_start, zulopw_stop, zulopw_destroy, the queries of
 * the client and the calls of a host (writing, timing, counters, realtime,
 * lines): see <zuloton-pw/host.h>. */

/* Sets the notify callback and its data. Call it while the stream is not
 * running. */
ZULO_API void zulopw_update_callback(zulopw_client *client, void (*callback)(void *), void *data);

/* Building blocks of creation, for records of a host's own (zero them
 * first). In this order: */
/* Allocates the format record, the sample buffer (capacity plus one second
 * at info's rate) and the scratch block, and sets the cursors. On a failed
 * allocation, or a block that would exceed INT32_MAX bytes (so that no
 * position can overflow its signed 32 bits), prints a line and leaves the
 * record without buffers (sbuf null). The lock is error-checking and
 * priority-inheriting. */
ZULO_API void zulopw_init_buffer(zulopw_client *client, struct spa_audio_info_raw info);
/* Installs the event table (version forced to 2) and the notify callback:
 * the given one, or cb_empty when the record has none. */
ZULO_API void zulopw_init_events(zulopw_client *client, void (*callback)(void *), void *data,
                                 struct pw_stream_events events);
/* Creates the thread loop "zulo" and the stream "zulo-stream" (taking props)
 * and asks to connect it. Does nothing on a record that has not been through
 * zulopw_init_buffer and zulopw_init_events. On failure prints a line and
 * leaves loop and stream null. */
ZULO_API void zulopw_init_stream(zulopw_client *client, struct pw_properties *props);
/* Resets the cursors and starts the thread loop and the stream. */
ZULO_API void zulopw_poll_start(zulopw_client *client);
/* Pauses the stream, releases waiters and stops the thread loop. */
ZULO_API void zulopw_poll_stop(zulopw_client *client);
/* Destroys stream and loop (if any), frees the buffers and the lock, and
 * clears the handles; with a write position open on another thread, as
 * zulopw_destroy. */
ZULO_API void zulopw_destroy_buffer(zulopw_client *client);

/* The notify callback that does nothing. */
ZULO_API void cb_empty(void *data);

/* ------------------------------------------------------- format queries */

/* 0 when rate and channels match the client's format (or the configuration
 * when client is null) and depth matches the configuration's depth (32
 * for a float client or configuration: see zulopw_get_format); -1
 * otherwise, and -1 for a client without a format record. */
ZULO_API int32_t zulopw_format_is_supported(int32_t rate, int32_t channels, int32_t depth,
                                            const zulopw_client *client);
/* The period in units of 100 ns, rounded up: ceil(fpc * 1e7 / rate). 0 when
 * the rate is 0 or below, or the client has no format record. */
ZULO_API int64_t zulopw_format_period_wrt(const zulopw_client *client);

/* ------------------------------------------------ handshake profiles */

/* Gets return the write position behind the pending bytes (sbuf +
 * pending_at + write_pos) with the client's lock held; the matching send
 * releases it. notif_spice and signal_spice first wait for the host's turn (see
 * callback_notif_spice); the wait ends with null (lock not held)
 * when the client is stopped or destroyed, when the stream is in error or
 * unconnected, or after ZULOPW_WAIT_TIMEOUT_MS without an answer. A get that
 * cannot offer the write room (more than `capacity` bytes pending) prints a
 * line and returns null with the lock not held; when the room behind the
 * pending bytes runs short the get first moves them to the front. A get
 * waits for the lock at most ZULOPW_WAIT_TIMEOUT_MS (null and a line). Once
 * the stream is lost (error or unconnected: the server went away) every get
 * returns null and every send -1, and the first such call prints one line
 * (while the client reconnects, the loss line stands for it; see "Server
 * restarts"). All timed waits run on CLOCK_MONOTONIC. */
ZULO_API void *zulopw_get_sbuf_notif_callback(zulopw_client *client);
ZULO_API void *zulopw_get_sbuf_notif_spice(zulopw_client *client);
ZULO_API void *zulopw_get_sbuf_signal_spice(zulopw_client *client);
/* Sends commit frames (after a get that returned a position) and release
 * the lock. Return 0; -1 with a line for a negative count (nothing moves).
 * A count beyond the write room is clamped with a line. A send while the
 * client is being destroyed, or after its stream was lost, drops the block:
 * -1, the lock released. Under notif_spice and signal_spice a send that
 * leaves the pending audio short of the next cycle's demand
 * (zulopw_next_cycle_frames) keeps the host's turn: the next get returns at
 * once. Any other send, and one of 0 frames, ends the turn. */
ZULO_API int32_t zulopw_send_sbuf_notif_callback(zulopw_client *client, int32_t frames);
ZULO_API int32_t zulopw_send_sbuf_notif_spice(zulopw_client *client, int32_t frames);
ZULO_API int32_t zulopw_send_sbuf_signal_spice(zulopw_client *client, int32_t frames);
/* Notify callbacks of notif_spice (spins) and signal_spice (sleeps): hand the
 * host its turn when the pending audio falls short of what the next cycle
 * will take (zulopw_next_cycle_frames); a cycle that leaves that much pending
 * hands none. The turn clears buffer_ready and waits for the send that ends
 * it (see the sends), within the realtime side's bound (see
 * process_notif_callback). With the graph at the client's rate and fpc and a
 * host that sends fpc frames per get, that is one block per cycle. Realtime
 * thread only. signal_spice takes the lock for the turn within that bound
 * (else it counts host_late) and sleeps on buffer_ready itself, so it never
 * waits for a lock a host holds. */
ZULO_API void callback_notif_spice(void *client);
ZULO_API void callback_signal_spice(void *client);
/* Process callback of the three handshake profiles. Realtime thread only.
 * The realtime side's bound: the waits of a cycle (for the client's lock
 * here, for the host's turn in the notify callbacks) end together, by one
 * deadline, a quarter of the graph's actual cycle or of the client's period
 * (fpc / rate), whichever is shorter, from the cycle's start on the
 * monotonic clock. The bound holds per graph cycle: PipeWire may call the
 * process callback again within one graph cycle (its adapter does, up to 8
 * times, while a buffer comes back short), and every call of that cycle
 * (the same pw_time.now) shares the first call's deadline, the direct
 * path's process_spoofed_loop too. The cycle is the buffer's
 * `requested` at the client's rate (its share of the driver's quantum). So
 * on the client's own graph a cycle waits a quarter period, as the lock-step
 * wants, and on a graph forced to a shorter quantum (fpc 1024 on a quantum of
 * 64) a quarter of that cycle: the graph's other clients keep three quarters
 * of it whatever the host does. A cycle that cannot have the lock plays
 * silence, counts lock_busy and leaves the pending audio for the next cycle.
 * It reads the pending bytes from pending_at on and moves none of them. */
ZULO_API void process_notif_callback(void *context);

/* ------------------------------------------------------ cursor profiles */

/* twin_cursor: a ring of `capacity` bytes; the host's calls take no lock
 * and never wait. A start puts the reader one period before the wrap point
 * and that period plays as silence (it held an earlier lap's audio). The
 * get returns sbuf + write_pos; the host may write up to the write room there, across the wrap point (the send mirrors what went
 * past it). The position stays writable until the send, even across a
 * zulopw_destroy from another thread (see there). Null once the stream is
 * lost (one line, or the loss line while the client reconnects). A cycle
 * reads its whole demand at once, so a host stays ahead of read_pos by more
 * than zulopw_next_cycle_frames. */
ZULO_API void *zulopw_get_sbuf_twin_cursor(zulopw_client *client);
/* Commits frames; returns 0, -1 with a line for a negative count. A count
 * beyond the write room (or the ring) is clamped with a line. -1 when the
 * client is being destroyed or its stream was lost (one line for the loss). */
ZULO_API int32_t zulopw_send_sbuf_twin_cursor(zulopw_client *client, int32_t frames);
/* Realtime thread only. Both read one cycle at read_pos. twin_cursor wraps
 * it at `capacity`. audio_format has no host-side operations and plays
 * whatever the host placed in sbuf: from the start, one period before
 * `capacity`, the cursor reads on past `capacity` through the second of room
 * after it to the end of the allocation, then starts over at the beginning of
 * sbuf; the allocation is one loop of ZULOPW_LOOP_BYTES(client) bytes. So a
 * host places its first (ZULOPW_LOOP_BYTES(client) - read_pos) / stride
 * frames, fpc + rate frames for a created client (44 164 at the defaults),
 * from sbuf + read_pos on, and the next ones from sbuf on. Both read under
 * the client's lock, which only a start or a buffer swap takes, within the
 * realtime side's bound (process_notif_callback): without it the cycle plays
 * silence (lock_busy) and the reader stays. So a start's reset always wins. */
ZULO_API void process_twin_cursor(void *context);
ZULO_API void process_audio_format(void *context);

/* ------------------------------------------------------- direct path */

/* The host's calls of the direct path: see <zuloton-pw/host.h>. */

/* Realtime thread only: the direct path's process callback, installed with
 * zulopw_update_process (or zulopw_use_direct_path) before zulopw_start. The stream calls it in a cycle
 * that finds no buffer queued; it hands the host a turn (waking
 * zulopw_wait_sbuf_spoofed_loop) and, while a host is parked in that wait,
 * waits for the host's next send at most a quarter period (of fpc, or of the
 * cycle's demand when shorter; counted in host_late past that), so that the
 * stream plays the buffer in the same cycle. A buffer the host sent after
 * that wait (or while no host was parked) was held: the next cycle queues
 * it, hands the next turn at once and waits for nothing, so that the host
 * fills a cycle ahead rather than miss again (one cycle more latency, no
 * silence). After 16 sends in a row within the wait of their turn the host
 * gets its own cycle back: one cycle plays the held buffer and hands no
 * turn, the next waits for the host again. The wait spins for the first
 * 60 µs (on more than one processor; a realtime host answers within that)
 * and sleeps after. Each call counts a cycle in zulopw_stats (and its
 * demand in silence_frames when no sent buffer went to the stream for it),
 * the frames of the sends the stream got in frames_played, and publishes
 * the stream's timing (zulopw_get_timing). It allocates nothing and
 * touches no buffer but the held one. */
ZULO_API void process_spoofed_loop(void *context);

/* stable-profile operations. Replace the process callback of a live stream
 * (from the next cycle on). Any thread. The library knows its own callbacks
 * (process_notif_callback, process_twin_cursor, process_audio_format,
 * process_spoofed_loop, process_sine) whatever address the host passes for
 * them: a position-dependent (-no-pie) host's is its PLT entry, which is
 * still taken for the library's, while a function of the host's own that
 * bears the same name stays the host's. Its kind is noted here (and by
 * zulopw_init_events; for an address other than the library's own it asks
 * the dynamic loader, so not from a notify callback); a callback written
 * into `events` by hand is known only by the library's own address. The stream reads the callback at
 * the start of each cycle: a cycle already running when this returns runs
 * the old callback to its end, and that is the old callback's last run (a
 * zulopw_destroy that returns afterwards has waited for it). */
ZULO_API void zulopw_update_process(zulopw_client *client, void (*process)(void *));
/* Installs data (size bytes up to the wrap point, plus one second of room
 * past it, from malloc/calloc; the client frees it) as the sample buffer and
 * returns the previous one, which the caller now owns. Cursors stay. Host
 * thread. The swap is made under the client's lock, where no cycle runs:
 * once it returns, no cycle reads the previous buffer. Null with a line,
 * nothing swapped and data still the caller's, while a write position is
 * open, the lock stays taken for ZULOPW_WAIT_TIMEOUT_MS, or size and the
 * second of room after it exceed INT32_MAX bytes (no position could reach
 * them). */
ZULO_API void *zulopw_replace_buffer(zulopw_client *client, void *data, uint32_t size);

/* ------------------------------------------------------------ self-tests */

/* Plays a 440 Hz tone for ten seconds on a client record of its own, then
 * tears it down. Returns 0, or -1 with a line when it could not play. */
ZULO_API int zulotest_client_concurrent(const char *name);
/* Plays a 440 Hz tone on a main loop on the calling thread; returns only if
 * that loop ends. -1 with a line when it could not play or the stream failed. */
ZULO_API int zulotest_client_sequential(const char *name);
/* Process callback of the tone: 4-byte frames, 440 Hz at 44100 Hz. */
ZULO_API void process_sine(void *context);

#ifdef __cplusplus
}
#endif

#endif /* ZULOTON_PW_H */
