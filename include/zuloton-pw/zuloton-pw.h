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
 * A complete host, playing one second of a 441 Hz square wave at the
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

#include <zuloton-pw/zuloton-pw-version.h>

#if defined(ZULOTON_PW_BUILDING)
#define ZULO_API __attribute__((visibility("default")))
#else
#define ZULO_API
#endif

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
 * beyond the cycle's demand, not on every cycle of a healthy play. */
#define PENDING_WARN_BYTES 5000
#define HANDOFF_WARN_BYTES 100000
/* Size of the scratch block in which the stream's format parameter is built. */
#define ZULOPW_POD_SIZE 4096u
/* How long a host's get waits for the realtime side or for the client's
 * lock before it gives up, and how long a destroy waits for another thread's
 * release. */
#define ZULOPW_WAIT_TIMEOUT_MS 2000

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
    int32_t stride;                 /* bytes per frame: info.channels * 2 */
    int32_t fpc;                    /* frames per cycle */
} zulopw_format;

/* Counters the library keeps per client (this library's addition). The
 * realtime thread updates them; read them with zulopw_get_stats. */
typedef struct zulopw_stats {
    uint64_t cycles;           /* process callbacks that queued a buffer */
    uint64_t frames_played;    /* host frames handed to the stream */
    uint64_t silence_frames;   /* frames of silence played for want of audio */
    uint64_t overruns;         /* "BUFFER OVERRUN" lines */
    uint64_t underruns;        /* "BUFFER UNDERRUN" lines */
    uint64_t extreme_underruns;/* "EXTREME BUFFER UNDERRUN DETECTED" lines */
    uint64_t out_of_buffers;   /* cycles without a stream buffer */
    uint64_t host_late;        /* lock-step waits that ended without the host (after the realtime
                                  side's bound: see process_notif_callback) */
    uint64_t clamped;          /* gets refused or releases clamped to the room */
    uint64_t lock_busy;        /* cycles that played silence because the client's lock stayed
                                  taken for the realtime side's bound (their pending audio plays next) */
    uint64_t connected;        /* 1 while the client is connected to the server, 0 from the loss of
                                  its server or the fall of its stream until the first cycle on the
                                  rebuilt stream (and after a destroy) */
    uint64_t reconnects;       /* losses of the server or falls of the stream after which a rebuilt
                                  stream ran its first cycle */
    uint64_t dropped_frames;   /* frames pending at a loss, dropped rather than played late */
    uint64_t lines_dropped;    /* deferred lines (see zulo_lines_flush) that found
                                  their queue full or busy, so were never written */
    uint64_t capped_frames;    /* pending frames dropped, oldest first, to keep the pending
                                  audio within the cap (zulopw_set_max_pending) */
} zulopw_stats;

/* Where the client's audio stands in time (this library's addition); filled
 * by zulopw_get_timing. Frames are the client's (format->info.rate). */
typedef struct zulopw_timing {
    int64_t now_ns;         /* CLOCK_MONOTONIC time the figures hold for (the call's) */
    int64_t played_frames;  /* frames the cycles took since the last start (silence played for
                               want of audio not counted); stands still while paused */
    int32_t pending_frames; /* released, not yet taken by a cycle (zulopw_pending_frames);
                               -1 where the profile keeps no count */
    int32_t queued_frames;  /* taken, not yet heard: the stream's queued buffers, the
                               resampler, the graph and the device (PipeWire's own figures) */
    int64_t delay_ns;       /* a frame released at now_ns is heard this much later:
                               pending_frames (0 when -1) plus queued_frames, at the rate */
} zulopw_timing;

typedef struct zulopw_client zulopw_client;

/* The library's reconnection state of a client; opaque. */
struct zulopw_reconnect;
/* The client's timing, pause and cap; opaque. */
struct zulopw_timing_state;

/* One playback client. Fields up to `lock` are the record every profile
 * works on; the fields after it are this library's own bookkeeping. The
 * record must not move while its stream exists (the stream keeps the
 * addresses of `events` and `stream`). */
struct zulopw_client {
    uint8_t *sbuf;          /* sample buffer: interleaved S16LE frames */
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

/* Restores the defaults (fpc 64, channels 2, depth 16, rate 44100, profile
 * notif_spice, no stream property of the host's) and, when path is not
 * null, applies the JSON file there. Keys: "/audio/profile" (string),
 * "/audio/fpc", "/audio/channels", "/audio/depth" (unsigned integers; the
 * low 32 bits are stored), and the root's "stream" object, whose string
 * members are stream properties (see zulo_config_set_stream_property; a
 * member that is not a string is skipped with a line naming it). Prints one
 * "Updating ..." line per key applied and "Invalid config: '<path>'" when the
 * file cannot be read or is not strict JSON. Not thread-safe: call it before
 * creating the client, from one thread. */
ZULO_API void zulo_config_init(const char *path);

/* Applies the JSON file at path over the current configuration, without
 * restoring defaults. Returns 1 when a document with a root value was read
 * (whether or not a key applied), 0 otherwise (null path, unreadable file,
 * a path that is not a regular file such as a directory, FIFO or device,
 * invalid JSON), with nothing printed or changed in that case. */
ZULO_API int parse_json(const char *path);

/* Chooses the profile of the next client by name (this library's
 * addition): "audio_format", "notif_callback", "notif_spice",
 * "signal_spice" or "twin_cursor". Call it after zulo_config_init (which
 * resets the profile) and before zulopw_create, from the creating thread.
 * Returns 0; otherwise the profile stays as it was, one line says why and
 * the result is -EINVAL for a null or unknown name, -ENOTSUP for "stable"
 * (which builds no client), -EBUSY while a client exists (its stream keeps
 * its profile until it is destroyed). */
ZULO_API int zulo_config_set_profile(const char *name);

/* Sets a PipeWire property of the next client's stream (this library's
 * addition), laid over the library's own ("media.type" "Audio",
 * "media.category" "Playback", "media.role" "Game", "media.name" "待機",
 * "application.name" the name given to zulopw_create, "node.latency"
 * "<fpc>/<rate>") when the client is created. A null value takes the key
 * back to the library's own (or to none). The configuration file's "stream"
 * object sets the same: {"stream": {"media.role": "Music"}}. Keys go to
 * PipeWire as given; among them:
 *   "media.name"        what a mixer shows for the stream (its title)
 *   "media.role"        Music, Game, Movie, ...: a session manager keeps
 *                       volume and target per role
 *   "node.name"         the node's name, which "target.object" of other
 *                       clients and tools name
 *   "node.description"  the node's human-readable name
 *   "application.name"  the program, in place of zulopw_create's name
 *   "target.object"     the node.name (or object.serial) of the sink to play
 *                       into, in place of the default one
 *   "audio.position"    the channels' positions, e.g. "FL,FR" (also "FL FR"
 *                       or "[ FL FR ]"): also put into the stream's format,
 *                       so a mixer shows real channels; as many names as the
 *                       client has channels, or the creation refuses with a
 *                       line. A name that is no channel position is refused
 *                       here.
 * Call it after zulo_config_init (which forgets every stream property set
 * before) and before zulopw_create, from the creating thread. Returns 0; or,
 * with one line and nothing changed, -EINVAL for a null or empty key or a
 * bad "audio.position", -EBUSY while a client exists (its stream keeps its
 * properties, also across a reconnection). */
ZULO_API int zulo_config_set_stream_property(const char *key, const char *value);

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

/* Builds the library's single client from the configuration and connects
 * its output stream (not yet running). callback, when not null, is called
 * with data once per cycle by the handshake profiles in place of the
 * profile's own notify callback; it runs on the realtime thread. Returns the
 * client, or null with one line saying why: profile "stable" ("Stable API
 * unimplemented"), a configuration outside the client's limits (channels
 * 1..64, fpc > 0, rate > 0, fpc * stride within the capacity), a client that
 * already exists (or is still being destroyed), no PipeWire server, or a
 * failed allocation. Nothing is left behind on failure. */
ZULO_API zulopw_client *zulopw_create(const char *name, void (*callback)(void *), void *data);

/* Resets the cursors and starts (or resumes) the stream, dropping pending
 * audio. Returns 0. Host thread. The reset is made under the client's lock,
 * so a cycle never overwrites it. Between a get and its send on the calling
 * thread, the open position stays valid and its send's block is the first
 * to play. While another thread holds a write position the start waits for
 * its send at most ZULOPW_WAIT_TIMEOUT_MS, then prints a line and leaves the
 * pending audio (the read cursor is reset still). */
ZULO_API int zulopw_start(zulopw_client *client);

/* Start, stop and destroy may be called from any number of host threads at
 * once (this library's addition). Starts and stops run one after another.
 * The first destroy claims the client: from then on a start returns 0 at
 * once with its "no client" line, a stop returns 0 at once and silently
 * (after letting go of a write position of its own thread), and another
 * destroy returns 0 at once while the teardown goes on in the first one's
 * thread; a start or stop that was already running ends first (neither
 * waits for a host beyond the bounds documented here). zulopw_create refuses,
 * with a line, until that first destroy returned. Each returns 0 as before:
 * a host that needs to know the client is gone waits for its own destroy. */

/* Pauses the stream and stops its thread loop; cursors and pending audio
 * stay. Releases every thread waiting in a get (it returns null) or in a
 * notify callback. A write position that the calling thread got and never
 * released is let go, with a line; its block is dropped (the stop and
 * zulopw_destroy do this alike). Returns 0; harmless on a destroyed client. */
ZULO_API int zulopw_stop(zulopw_client *client);

/* Releases waiters, destroys the stream (no process callback runs after
 * this), then the thread loop, and frees the buffers. Returns 0; a second
 * destroy does nothing. Host thread. A write position that another thread
 * got stays writable until its release: destroy waits for that release at
 * most ZULOPW_WAIT_TIMEOUT_MS (the release then returns -1 and its block is
 * dropped). A thread that has not released by then keeps the buffers: a
 * line says so, destroy returns, and that thread's release (-1, a line)
 * frees them; until it does, zulopw_create refuses with a line. A
 * direct-path stream buffer that another thread holds keeps the stream
 * as well: see zulopw_get_sbuf_spoofed_loop. */
ZULO_API int zulopw_destroy(zulopw_client *client);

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

/* The id of the client's node on the PipeWire server (this library's
 * addition), as pw-dump, pw-cli and the registry show it: SPA_ID_INVALID
 * (0xffffffff) until the stream is connected (the server learns of it once
 * zulopw_start runs the thread loop), after its loss and for a null or
 * destroyed client; a reconnection brings a new id. Any host thread; it
 * reads one value and waits for nothing. */
ZULO_API uint32_t zulopw_get_node_id(const zulopw_client *client);

/* Copies the client's counters (this library's addition). Any thread. */
ZULO_API void zulopw_get_stats(const zulopw_client *client, zulopw_stats *out);

/* Reconnection after the server's loss or the stream's fall (see "Server
 * restarts" above; this library's addition): enabled != 0 turns it on, 0 off. On for every client
 * from its creation. Turned off, a later loss is final; turned off during the
 * attempts, they end and the client stays lost; turned on again, they go on.
 * Returns 0; -1 with a line for a null client or one without a stream (a
 * destroyed one, or a record that zulopw_init_stream did not build). Host
 * thread; not while the client is being destroyed. */
ZULO_API int zulopw_set_reconnect(zulopw_client *client, int enabled);

/* Lines on standard output (or the host's line handler, see
 * zulo_set_line_handler below). The lines of the realtime thread, of the
 * direct path, and those printed while the client's lock or the thread
 * loop's lock is held are deferred: queued without waiting and written by
 * one thread of the library ("zulo-lines", normal priority, every signal
 * blocked), each line whole and in the order its thread queued it. A full
 * queue drops the line, counts it in `lines_dropped`, and the next line that
 * fits is preceded by "zuloton: N lines dropped; standard output did not
 * keep up". Every other line is printed at once on the calling thread
 * through stdio, with SIGPIPE blocked for the call (and consumed if the call
 * raised it). At exit, queued lines get at most 200 ms to go out.
 *
 * zulo_lines_flush: any host thread (never the realtime thread: it waits).
 * Flushes stdio's stdout, then waits until every deferred line queued before
 * the call has been written (or refused by the output), at most timeout_ms
 * milliseconds (0 or below: no wait, a look only). Returns 0 when they have
 * gone out, -1 when the time ran out first (standard output does not drain).
 * Starts the writer thread if it is not running (as in a fork's child). */
ZULO_API int zulo_lines_flush(int32_t timeout_ms);

/* Sends every line the library prints from now on to handler instead of
 * standard output (this library's addition): the deferred lines and the
 * immediate ones alike, each as one NUL-terminated text without its
 * newline, in the order they were printed. handler is called with data on
 * the library's writer thread ("zulo-lines", normal priority, every signal
 * blocked), never on the realtime thread nor on the thread that printed the
 * line: immediate lines, too, are queued for the writer from now on, behind
 * the deferred lines queued before them, and no longer reach stdio. The
 * handler may take its time, lock, log or write to a file; while it does,
 * the queues fill, and lines that find them full are dropped and counted
 * (`lines_dropped` for a client's lines) and then reported in one line,
 * "zuloton: N lines dropped; the line handler did not keep up": a slow or
 * blocked handler never holds up the realtime thread or a host's call. It
 * must not call the library's functions, which could print. A null handler
 * puts the lines back on standard output. Lines printed before the call
 * (the load-time banner among them) go where they went before: the call
 * waits up to 500 ms for those still queued. It then waits for a call of
 * the previous handler in progress to return, so that the previous handler
 * and its data are never used once it has returned: set it back to null
 * before its data goes away. At exit the library lets the handler go (the
 * host's objects may be destroyed by then) and lines still queued go to
 * standard output: call zulo_lines_flush first to have them all in the
 * handler. Any host thread. Returns 0, or -EDEADLK, changing nothing, when
 * called from within the handler. */
ZULO_API int zulo_set_line_handler(void (*handler)(const char *line, void *data), void *data);

/* Coalesces repeated lines, on request (this library's addition): with
 * interval_ms > 0 a line equal to the one before it (an idle client's
 * "BUFFER OVERRUN" each cycle) is counted instead of written, and the count
 * goes out as one line, "zuloton: last line repeated N times in T ms", once
 * interval_ms have passed since the first of the run, or before a different
 * line. 0, the default, writes every line. Applies to standard output and
 * to the line handler alike; a zulo_lines_flush does not wait for a count
 * still owed. Any host thread. Returns 0, or -EINVAL (nothing changed) for
 * an interval below 0 or above 60000. */
ZULO_API int zulo_set_line_coalescing(int32_t interval_ms);

/* ------------------------------------------------------- format queries */

/* 0 when rate and channels match the client's format (or the configuration
 * when client is null) and depth matches the configuration's depth; -1
 * otherwise, and -1 for a client without a format record. */
ZULO_API int32_t zulopw_format_is_supported(int32_t rate, int32_t channels, int32_t depth,
                                            const zulopw_client *client);
/* Frames per cycle of the client (or the configuration); 0 for a client
 * without a format record. */
ZULO_API int32_t zulopw_format_period_fpc(const zulopw_client *client);
/* The period in units of 100 ns, rounded up: ceil(fpc * 1e7 / rate). 0 when
 * the rate is 0 or below, or the client has no format record. */
ZULO_API int64_t zulopw_format_period_wrt(const zulopw_client *client);
/* Frames the client's next cycle will take (this library's addition): the
 * last cycle's demand as PipeWire set it for the stream (`requested`: the
 * client's share of the graph's quantum, through the resampler when the
 * graph runs another rate), or the larger of the last two where they differ
 * by the resampler's rounding only (58 and 59 frames of a 44100 Hz client on
 * a 48000 Hz graph of 64: 59); fpc before the first cycle. A host that writes
 * this many frames per block keeps pace with the graph under every profile.
 * After the graph changes its rate or quantum, either way, the figure is the
 * new cycle's from the first cycle on the new graph (the change itself shows
 * only once a cycle ran on it). A call PipeWire makes within one graph cycle
 * for the rest of a cycle that got too few frames changes nothing (the next
 * cycle takes the whole quantum again). Any thread; takes no lock. 0 with a
 * line ("zulopw_next_cycle_frames: no client") for a null client; 0 for a
 * destroyed one. */
ZULO_API int32_t zulopw_next_cycle_frames(const zulopw_client *client);
/* Frames written and not yet played (this library's addition): what a host
 * that paces itself keeps as its reserve. Under notif_callback, notif_spice
 * and signal_spice the frames released and not yet taken by a cycle; under
 * twin_cursor the write cursor's lead over the read cursor around the ring
 * (a reader that overtook the writer makes it the distance around the ring
 * from there, so keep the lead well inside it). A cycle takes
 * zulopw_next_cycle_frames of them; the figure falls by that much a cycle
 * and rises by each release. Any thread (not during zulopw_destroy); takes no
 * lock; the figure may be a cycle old. -1 for audio_format and the direct
 * path (they keep no count), for a destroyed client, and, with a line
 * ("zulopw_pending_frames: no client"), for a null one. */
ZULO_API int32_t zulopw_pending_frames(const zulopw_client *client);

/* ------------------------------------------- keeping sound in step */

/* The stream's timing (this library's addition): how long until a frame
 * released now is heard, and how much has played. Each cycle publishes
 * PipeWire's figures for the stream (pw_stream_get_time_n: the graph's delay
 * to the device, the stream's queued buffers, the resampler's frames) with
 * the frames it took; this call reads them with the pending count without a
 * lock and without waiting for the realtime side (a cycle that is storing
 * them makes it look again), and counts down what the device played since
 * the cycle. So delay_ns is the time from now_ns until the frame after the
 * pending ones is heard; a host reads it just before a release for the first
 * frame of that block (under a cap, just after the release, less the
 * block's length: the release may drop older frames). While paused the
 * figures hold for a resume at once (queued_frames falls to 0: the device
 * has played out). A reconnection and a start begin afresh. Any host thread
 * (not during zulopw_destroy); takes no lock.
 * Returns 0. Before the first cycle since the creation, the start, or a
 * rebuild after the server's loss, -EAGAIN with the record filled all the
 * same: now_ns, pending_frames, played_frames 0 (after a start) or the count
 * so far, queued_frames 0, delay_ns the pending frames' time; the same when
 * a cycle that was storing its figures stayed preempted for a millisecond
 * (its thread not realtime): look again. -EINVAL with
 * the record cleared for a destroyed client, and, with a line
 * ("zulopw_get_timing: no client" / "no record to fill"), for a null client
 * or a null out. Under audio_format pending_frames is -1 and delay_ns counts
 * queued_frames only; a client whose process callback was replaced
 * (zulopw_update_process) or that plays by the direct path publishes no
 * timing (-EAGAIN). */
ZULO_API int zulopw_get_timing(const zulopw_client *client, zulopw_timing *out);

/* Pauses (paused != 0) or resumes (0) a started client (this library's
 * addition), keeping the pending audio and both cursors: the stream is made
 * inactive (pw_stream_set_active), no cycle runs, played_frames stands
 * still; the resume plays on from where the pause stopped, the kept frames
 * first, in order. A host may go on releasing while paused (the cap
 * applies); under notif_spice and signal_spice a get that would wait for a
 * turn returns null at once, without a line, while paused (no cycle hands
 * one out), so a paused host sleeps rather than calls again. A rebuild
 * after the server's loss keeps the pause. Pausing a paused client, or
 * resuming a playing one, does nothing and returns 0. zulopw_stop keeps the
 * pause until zulopw_start, which always plays (it resets the cursors and
 * drops the pending audio, as every start does). Any host thread, one at a
 * time with start, stop and destroy; not a notify callback (it waits for the
 * stream's realtime thread, which a cycle holds a quarter period at most).
 * Returns 0; -EAGAIN for a client that is not started (never, or stopped:
 * start it); -EINVAL for a destroyed client and, with a line
 * ("zulopw_pause: no client"), a null one; or PipeWire's negative errno. */
ZULO_API int zulopw_pause(zulopw_client *client, int paused);

/* Drops the pending audio (this library's addition): a seek, a menu. Playing
 * goes on with what is released next, in order. Under notif_callback,
 * notif_spice and signal_spice the pending frames go (pending 0; a lock-step
 * host then has its turn at the next cycle); between a get and its send on
 * the calling thread the frames before the open position go and the send's
 * block plays next. Under twin_cursor, whose reader never waits, the reader
 * is put one cycle (zulopw_next_cycle_frames) of silence before the write
 * cursor: the next frames released follow that cycle, and pending_frames is
 * that cycle until it plays. Paused or playing alike. Host thread; takes the
 * client's lock (at most ZULOPW_WAIT_TIMEOUT_MS).
 * Returns the frames dropped (0 and up); -ENOTSUP for audio_format and the
 * direct path (they keep no pending audio of their own; nothing changes);
 * -ETIMEDOUT when another thread holds the lock that long; -EINVAL for a
 * destroyed client and, with a line ("zulopw_flush: no client"), a null one. */
ZULO_API int32_t zulopw_flush(zulopw_client *client);

/* Caps the pending audio (this library's addition): after each release at
 * most frames frames are pending; the oldest beyond it are dropped and
 * counted in zulopw_stats.capped_frames. 0 (the default) is no cap. The cap
 * is never below the next cycle's demand (zulopw_next_cycle_frames): a
 * smaller one counts as that, so a cycle is never left short by it. For a
 * host that makes a fixed number of frames a tick (an emulator) whatever the
 * graph takes: after a stall its backlog plays no later than the cap allows.
 * The lock-step profiles (notif_spice, signal_spice) bound the pending audio
 * already: a turn comes when it falls short of the next cycle and ends with
 * the send that reaches it, so at most one cycle plus one block is pending;
 * a cap at or above that never bites there, a smaller one drops the oldest
 * pending frames at the send that ends the turn (the turn still ends). Under notif_callback and
 * twin_cursor nothing else bounds it. twin_cursor's send then moves the read
 * cursor up to the cap under the client's lock, which cycles hold only for a
 * copy. Takes effect from the next release. Host thread.
 * A cap above what the sample buffer holds means at most the buffer (any
 * cap up to INT32_MAX frames, whatever the channel count).
 * Returns 0; -EINVAL for a negative cap (with a line; the cap stays) or a
 * destroyed client; -ENOTSUP for audio_format and the direct path; a null
 * client gets a line ("zulopw_set_max_pending: no client") and -EINVAL. */
ZULO_API int zulopw_set_max_pending(zulopw_client *client, int32_t frames);

/* The version of the library that is loaded, "MAJOR.MINOR.PATCH" (this
 * library's addition). Set it against ZULOTON_PW_VERSION, the headers' version
 * the host was built with: the same major version is compatible, a newer
 * minor has additions. Any thread; the string is static. */
ZULO_API const char *zulopw_get_library_version(void);

/* ------------------------------------------- realtime host thread */

/* Gives the calling thread realtime scheduling (this library's addition),
 * the way PipeWire gives it to its own data threads: through the thread
 * utilities of the client's context, which PipeWire's realtime module
 * provides (sched_setscheduler where the process may, RTKit where the system
 * uses it), at one priority below the stream's data thread, so that the
 * cycle a host waits for still preempts it. Call it on the host's audio
 * thread, the one that makes the gets and releases, after zulopw_create; not
 * on the realtime thread. It may block while RTKit answers.
 * Returns the realtime priority the thread now has (1..99). When the system
 * refuses (no privilege, no RTKit, the data thread itself is not realtime) it
 * prints one line and returns a negative errno (-EPERM, -EINVAL for a null or
 * destroyed client, -EAGAIN while the stream is being rebuilt after the
 * server's loss, or what PipeWire gives); the thread stays at normal
 * scheduling, and everything works as before, only without the priority.
 * Once granted, the priority stays across a reconnection. A rebuild after
 * the server's loss, and zulopw_destroy, keep the context whose utilities
 * this call (or zulopw_drop_realtime) is using until it has returned.
 *
 * What a realtime host does to the machine, by profile:
 *   notif_spice    its get spins until the cycle answers, so the host keeps
 *                  one core busy at realtime priority while it plays: normal
 *                  threads on that core get what the kernel reserves for
 *                  them (some 5 %). Use it where a core can be spared. A get
 *                  spins at most 4 periods of one wait (of the graph's cycle
 *                  when that is longer than fpc); when the realtime
 *                  side stops answering (server gone, stream stalled) it
 *                  sleeps in slices of a quarter period (at most 1 ms) until
 *                  its wait ends, and leaves the core to others. Under an
 *                  RLIMIT_RTTIME (RTKit sets one) the spin naps 0.1 ms at half
 *                  that limit, so the kernel does not end the process.
 *   signal_spice   the get sleeps on buffer_signal: the host takes only the
 *                  time of its own work. The best match for a realtime host.
 *   notif_callback nothing in the library waits; the host paces itself (on
 *                  its notify callback or a clock) and must sleep between
 *                  blocks itself.
 *   twin_cursor, audio_format: no wait in the library; the host's own
 *                  pacing must sleep.
 *   the direct path with process_spoofed_loop: the host sleeps in
 *                  zulopw_wait_sbuf_spoofed_loop until each cycle's turn;
 *                  realtime priority lets it answer within the turn's
 *                  quarter period. */
ZULO_API int zulopw_acquire_realtime(zulopw_client *client);
/* Returns the calling thread to normal scheduling (SCHED_OTHER). Returns 0;
 * a negative errno with one line when the system refuses. client may be
 * null or destroyed (the thread then sets SCHED_OTHER itself); a
 * thread that was not realtime stays as it is and gets 0. Host thread. */
ZULO_API int zulopw_drop_realtime(zulopw_client *client);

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

/* Dequeues a stream buffer for frames (1..room) frames and returns its
 * memory, or null: no free buffer (silently), a lost stream (one line, or
 * the loss line while the client reconnects), a buffer without memory, 0
 * frames (an empty turn, with a line), or more than the room ("BUFFER
 * UNDERRUN WAS ABOUT TO RESULT IN HEAP CORRUPTION"); a refused buffer goes
 * back to the stream at once, empty.
 * What a host may rely on: the memory returned stays the host's to write,
 * up to the buffer's room, until its send (or its next get, or a destroy on
 * its own thread), whatever happens to the stream meanwhile. A rebuild (the
 * node destroyed, the stream refused, the server lost) keeps the replaced
 * stream, inactive, until that send; the send then drops the frames (-1, a
 * line, counted in zulopw_stats.dropped_frames) and lets the old stream go;
 * nothing reaches the new stream or its buffers. A zulopw_destroy from
 * another thread waits for the send at most ZULOPW_WAIT_TIMEOUT_MS (the send
 * drops the block, -1); a send later than that ends the client itself
 * (destroys its stream and loop and frees its buffers), and until it does
 * zulopw_create refuses with a line.
 * The stream plays one buffer per cycle. Each buffer dequeued here notes its
 * demand for zulopw_next_cycle_frames, which from then on never exceeds its
 * room: a host gets with zulopw_next_cycle_frames frames, once
 * zulopw_wait_sbuf_spoofed_loop gave it the cycle's turn, then reads
 * zulopw_next_cycle_frames again and writes and sends that many (on the
 * first turn, or after the graph's quantum changed, the first figure is the
 * period or the old quantum's; the second is this buffer's). */
ZULO_API void *zulopw_get_sbuf_spoofed_loop(zulopw_client *client, uint32_t frames);
/* Queues the held buffer with frames frames (clamped to its room with a
 * line) and returns 0; -1 with a line when no buffer is held, and -1 with a
 * line, the frames dropped and counted, when the buffer's stream fell or was
 * replaced meanwhile or the client is being destroyed (see the get). Both
 * take the thread loop's lock, under which a reconnection replaces the stream. With
 * process_spoofed_loop in place, a buffer sent while no cycle waits for it
 * (the host missed its turn's wait) is held for the next cycle instead,
 * which plays it and hands the next turn at once (see there); a second such
 * send before that cycle queues the first, so both play in order. */
ZULO_API int32_t zulopw_send_sbuf_spoofed_loop(zulopw_client *client, uint32_t frames);
/* Realtime thread only: the direct path's process callback, installed with
 * zulopw_update_process before zulopw_start. The stream calls it in a cycle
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
 * turn, the next waits for the host again. It allocates nothing and
 * touches no buffer but the held one. */
ZULO_API void process_spoofed_loop(void *context);
/* Host thread (the one that gets and sends). Waits for the next turn of
 * process_spoofed_loop: a cycle that wants a buffer, which is then free for
 * zulopw_get_sbuf_spoofed_loop. Returns 1 for a turn (at once when one came
 * since the last wait), 0 when timeout_ms (0..ZULOPW_WAIT_TIMEOUT_MS; more is
 * taken as that) passed without one (so before zulopw_start), -1 when the
 * client is not there, stopped or being destroyed (a stop or destroy from
 * another thread releases the wait at once), -2 while the stream is lost (one line
 * for the loss; the client may be reconnecting: wait a moment and call
 * again; a rebuilt stream hands turns as before). A negative timeout gives
 * -1 and a line. With another process callback in place no turn comes. */
ZULO_API int32_t zulopw_wait_sbuf_spoofed_loop(zulopw_client *client, int32_t timeout_ms);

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
