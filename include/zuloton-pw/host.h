/* SPDX-License-Identifier: MIT */
/*
 * zuloton-pw for a host: everything a program needs to play audio through
 * the library, and nothing else. No PipeWire header, only names that begin
 * zulo_ or zulopw_ (and the ZULO_API, ZULOTON_PW_ and ZULOPW_ macros), an opaque
 * client. It compiles as C99 and later and as C++11 and later, strict
 * dialects included (-std=c11 -Wpedantic), with no extra defines.
 *
 *   #include <zuloton-pw/host.h>
 *   cc game.c $(pkg-config --cflags --libs zuloton-pw)
 *
 * <zuloton-pw/zuloton-pw.h>, the library's full interface (the client
 * record, the profiles' own functions, the data objects), includes this
 * header; a host may include either or both.
 *
 * The road of a host: zulo_config_init, the configuration's setters,
 * zulopw_create, zulopw_start, then again and again zulopw_write_begin,
 * frames written there, zulopw_write_end; zulopw_stop, zulopw_destroy.
 * Frames are interleaved signed 16-bit little-endian samples (or 32-bit
 * float ones, zulo_config_set_format, through zulopw_write_begin_f32),
 * zulopw_get_channels of them a frame, at zulopw_get_rate frames a second.
 * How the host's thread and PipeWire's realtime thread hand the audio over
 * is the profile (zulo_config_set_profile): "notif_spice", the default, and
 * "signal_spice" make zulopw_write_begin wait for the host's turn;
 * "notif_callback" and "twin_cursor" never wait, and the host paces itself.
 *
 * Words. A "get" is zulopw_write_begin (or zulopw_get_buffer of the full
 * interface) and its "release" or "send" is zulopw_write_end (or
 * zulopw_release_buffer): the position between them is open. "Pending"
 * audio is released and not yet taken by a cycle.
 *
 * Threads. Every function is called from the host's threads unless its
 * documentation says otherwise; one thread writes (begin and end strictly
 * alternating). A notify callback given to zulopw_create runs on PipeWire's
 * realtime thread, once per cycle.
 *
 * Bad input. Functions given a null client print one line and return their
 * failure value (null, 0, -1 or a negative errno, as each says). Diagnostics
 * are single lines on standard output (or the host's line handler); they
 * never stop an operation.
 *
 * Server restarts. When the PipeWire server goes away, or the stream is
 * removed under the client, the client rebuilds its connection and stream by
 * itself (at once, then after 50 ms doubling up to 0.8 s). Meanwhile
 * zulopw_write_begin returns null and zulopw_write_end -1 at once, one line
 * says so at the loss and one at the return, and audio pending at the loss
 * is dropped (zulopw_stats.dropped_frames). zulopw_set_reconnect turns it off.
 *
 * Write room. A position that zulopw_write_begin returns offers room for one
 * second of audio: zulopw_get_rate(client) frames. A host writes at most that
 * many frames there before zulopw_write_end; a count beyond it is clamped,
 * with a line.
 *
 * The sections below go by topic: version, configuration, client, writing
 * audio, the direct path, keeping sound in step (timing, pause, flush, cap,
 * counters), realtime host thread, the desktop, the library's lines. A new call goes into the section
 * of its topic, or a new section of its own before the closing brace.
 */
#ifndef ZULOTON_PW_HOST_H
#define ZULOTON_PW_HOST_H

#include <stddef.h> /* NULL, which its calls take */
#include <stdint.h>

#include <zuloton-pw/zuloton-pw-version.h>

#if defined(ZULOTON_PW_BUILDING)
#define ZULO_API __attribute__((visibility("default")))
#else
#define ZULO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* How long a host's get waits for the realtime side or for the client's
 * lock before it gives up, and how long a destroy waits for another thread's
 * release. */
#define ZULOPW_WAIT_TIMEOUT_MS 2000

/* One playback client; opaque here (<zuloton-pw/zuloton-pw.h> declares its
 * record). The library has one at a time. */
typedef struct zulopw_client zulopw_client;

/* ---------------------------------------------------------------- version */

/* The version of the library that is loaded, "MAJOR.MINOR.PATCH" (this
 * library's addition). Set it against ZULOTON_PW_VERSION, the headers' version
 * the host was built with: the same major version is compatible, a newer
 * minor has additions. Any thread; the string is static. */
ZULO_API const char *zulopw_get_library_version(void);

/* ---------------------------------------------------------- configuration */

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

/* Chooses the profile of the next client by name (this library's
 * addition): "audio_format", "notif_callback", "notif_spice",
 * "signal_spice" or "twin_cursor". Call it after zulo_config_init (which
 * resets the profile) and before zulopw_create, from the creating thread.
 * Returns 0; otherwise the profile stays as it was, one line says why and
 * the result is -EINVAL for a null or unknown name, -ENOTSUP for "stable"
 * (which builds no client), -EBUSY while a client exists (its stream keeps
 * its profile until it is destroyed). */
ZULO_API int zulo_config_set_profile(const char *name);

/* The next client's rate in Hz, channel count and period in frames per
 * cycle (fpc), in place of the defaults (44100, 2, 64) or the configuration
 * file's. Call them after zulo_config_init (which restores the defaults)
 * and before zulopw_create, from the creating thread; a live client keeps
 * its own. Return 0; or, with one line and nothing changed, -EINVAL for a
 * value outside the client's limits (rate 1..768000, channels 1..64, fpc
 * 1..8192) and -EBUSY while a client exists. */
ZULO_API int zulo_config_set_rate(int32_t rate);
ZULO_API int zulo_config_set_channels(int32_t channels);
ZULO_API int zulo_config_set_fpc(int32_t fpc);

/* ------------------------------------------------------- sample format */

/* The sample formats a client can play (zulopw_get_format). */
typedef enum zulopw_sample_format {
    ZULOPW_SAMPLE_NONE = 0,  /* no client: a destroyed one */
    ZULOPW_SAMPLE_S16LE = 1, /* interleaved signed 16-bit little-endian: the default */
    ZULOPW_SAMPLE_F32LE = 2  /* interleaved 32-bit float little-endian, full scale -1.0..1.0 */
} zulopw_sample_format;

/* Chooses the sample format of the next client: "s16" (the default) or
 * "f32"; the configuration file's "audio": {"format": "f32"} does the same,
 * and zulo_config_init puts back "s16". A float client offers the stream
 * SPA_AUDIO_FORMAT_F32_LE, its stride is channels * 4, and every profile and
 * the direct path carry float frames: zulopw_write_begin_f32 returns a
 * position for floats (zulopw_write_begin refuses a float client; the full
 * interface's gets return one to cast to float *), the pull mode's fill
 * writes floats at out, releases and every other call count frames as
 * before. Values beyond full scale are handed on as they are (the graph
 * clips them where a device needs it). The wrap point stays
 * SAMPLE_BUFFER_CAPACITY bytes (five seconds of 44100 Hz stereo float), the
 * room of a get one second of frames; the pending-audio lines' figures mean
 * as many frames as for 16-bit. The self-tests play 16-bit.
 * Returns 0; -EINVAL with a line for any other name (null too), the format
 * unchanged; -EBUSY with a line while a client exists (it keeps its format).
 * Host thread, before zulopw_create, like the configuration. */
ZULO_API int zulo_config_set_format(const char *name);

/* The sample format the client plays, or for null the one the next client
 * will (the configuration's); ZULOPW_SAMPLE_NONE for a destroyed client.
 * zulopw_format_is_supported answers for the same format: a float client
 * (or configuration) matches depth 32, and only it, whatever the
 * configuration's depth says, since depth alone cannot tell float from
 * 32-bit integer and float is the only 32-bit format the library plays.
 * Any thread; reads the record only. */
ZULO_API zulopw_sample_format zulopw_get_format(const zulopw_client *client);

/* ----------------------------------------------------------------- client */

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

/* Reconnection after the server's loss or the stream's fall (see "Server
 * restarts" above; this library's addition): enabled != 0 turns it on, 0
 * off. On for every client from its creation. Turned off, a later loss is final; turned off during the
 * attempts, they end and the client stays lost; turned on again, they go on.
 * Returns 0; -1 with a line for a null client or one without a stream (a
 * destroyed one, or a record that zulopw_init_stream did not build). Host
 * thread; not while the client is being destroyed. */
ZULO_API int zulopw_set_reconnect(zulopw_client *client, int enabled);

/* The client's rate in Hz and its channel count: the format of the frames a
 * host writes. Any host thread (not during zulopw_destroy); reads the
 * client, waits for nothing. 0 for a destroyed client, and, with a line
 * ("zulopw_get_rate: no client"), for a null one. */
ZULO_API int32_t zulopw_get_rate(const zulopw_client *client);
ZULO_API int32_t zulopw_get_channels(const zulopw_client *client);
/* Frames per cycle of the client (or the configuration); 0 for a client
 * without a format record. */
ZULO_API int32_t zulopw_format_period_fpc(const zulopw_client *client);

/* ---------------------------------------------------------- writing audio */

/* The write position of the client's profile, the same dispatch as
 * zulopw_get_buffer with its types: frames (interleaved, channels samples
 * each) for up to the write room go there, then zulopw_write_end commits
 * them. Under notif_spice and signal_spice it first waits for the host's
 * turn, which comes when the pending audio falls short of what the next
 * cycle takes (zulopw_next_cycle_frames); under notif_callback it takes the
 * client's lock, which a cycle holds only for a copy; under twin_cursor it
 * takes nothing and never waits. Returns null (nothing to end): when the
 * client is stopped or destroyed (at once), while the stream is lost (at
 * once, one line for the loss; the client reconnects), while paused under
 * notif_spice and signal_spice (at once, no line), after
 * ZULOPW_WAIT_TIMEOUT_MS without a turn or without the lock (a line), when
 * more than the sample buffer's capacity is pending (a line), and, with a
 * line, for a null client or a profile without a write position
 * (audio_format, stable). Null too, with a line once per client, under the
 * pull mode (zulopw_set_fill_callback) and for a float client
 * (ZULOPW_SAMPLE_F32LE: its frames are floats, zulopw_write_begin_f32 gives
 * their position); nothing is opened then, nothing to end. The writing
 * thread only. */
ZULO_API int16_t *zulopw_write_begin(zulopw_client *client);
/* zulopw_write_begin for a float client (zulo_config_set_format("f32")):
 * the same dispatch, waits and results, the position typed for its frames
 * (channels floats each, full scale -1.0..1.0), for up to the same write
 * room in frames; zulopw_write_end commits them, counting frames. Returns
 * null as zulopw_write_begin does, and, with a line once per client, for a
 * client that plays 16-bit (ZULOPW_SAMPLE_S16LE: zulopw_write_begin gives
 * its position); nothing is opened then. The writing thread only. */
ZULO_API float *zulopw_write_begin_f32(zulopw_client *client);
/* Commits frames frames written at the position zulopw_write_begin (or
 * zulopw_write_begin_f32) returned (the same dispatch as
 * zulopw_release_buffer): they play after the pending ones, in order. 0
 * ends the position without audio. Returns 0; -1 with a line for a negative
 * count (nothing moves), an end without a begin, a null client, a profile
 * without a write position or the pull mode; -1 when the client is being
 * destroyed or its stream was lost (the block is dropped). A count beyond
 * the write room is clamped, with a line. Under notif_spice and
 * signal_spice an end that leaves the pending audio short of the next
 * cycle's demand keeps the host's turn: the next begin returns at once. The
 * writing thread only. */
ZULO_API int32_t zulopw_write_end(zulopw_client *client, int32_t frames);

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
 * lock; the figure may be a cycle old. On the direct path the frames sent
 * that no cycle has played yet (a buffer held back for the next cycle); 0 in
 * the pull mode (zulopw_set_fill_callback: nothing waits). -1 for
 * audio_format and another process callback (they keep no count), for a
 * destroyed client, and, with a line ("zulopw_pending_frames: no client"),
 * for a null one. */
ZULO_API int32_t zulopw_pending_frames(const zulopw_client *client);

/* ---------------------------------------------------------- the direct path */

/* Writes straight into the stream's own buffers, with no copy (this
 * library's addition): zulopw_use_direct_path before zulopw_start, then per
 * cycle zulopw_wait_sbuf_spoofed_loop for the turn, zulopw_get_sbuf_spoofed_loop,
 * the frames, zulopw_send_sbuf_spoofed_loop. Best with a realtime host
 * thread (zulopw_acquire_realtime): the turn lasts a quarter period. */

/* Makes the client play by the direct path from the next cycle on (it
 * installs the path's process callback; the profile's transfer calls then
 * play nothing). Call it before zulopw_start. Host thread. Returns 0; -EINVAL
 * for a destroyed client and, with a line ("zulopw_use_direct_path: no
 * client"), a null one. */
ZULO_API int zulopw_use_direct_path(zulopw_client *client);
/* Host thread (the one that gets and sends). Waits for the next turn of
 * the direct path: a cycle that wants a buffer, which is then free for
 * zulopw_get_sbuf_spoofed_loop. Returns 1 for a turn (at once when one came
 * since the last wait), 0 when timeout_ms (0..ZULOPW_WAIT_TIMEOUT_MS; more is
 * taken as that) passed without one (so before zulopw_start), -1 when the
 * client is not there, stopped or being destroyed (a stop or destroy from
 * another thread releases the wait at once), -2 while the stream is lost (one line
 * for the loss; the client may be reconnecting: wait a moment and call
 * again; a rebuilt stream hands turns as before). A negative timeout gives
 * -1 and a line. With another process callback in place no turn comes. */
ZULO_API int32_t zulopw_wait_sbuf_spoofed_loop(zulopw_client *client, int32_t timeout_ms);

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
 * replaced meanwhile or the client is being destroyed (see the get). Both take the thread
 * loop's lock, under which a reconnection replaces the stream. On the
 * direct path a buffer sent while no cycle waits for it
 * (the host missed its turn's wait) is held for the next cycle instead,
 * which plays it and hands the next turn at once (see there); a second such
 * send before that cycle queues the first, so both play in order. */
ZULO_API int32_t zulopw_send_sbuf_spoofed_loop(zulopw_client *client, uint32_t frames);

/* -------------------------------------------------------------- pull mode */

/* The pull mode (this library's addition): the stream's realtime thread calls
 * fill once per graph cycle for exactly the frames that cycle plays, as SDL's
 * audio callback or cubeb's data callback does; no host thread and no
 * hand-over between threads take part. fill(data, out, frames) writes up to
 * frames interleaved frames at out in the client's sample format (at the
 * client's rate and channels) and returns how many it wrote; the library
 * plays silence for the rest and counts it (zulopw_stats.silence_frames,
 * host_short). frames is the cycle's demand: the stream buffer's requested
 * at the client's rate (it follows the graph's quantum, through the
 * resampler on another rate), within the buffer's room; at least 1. A result
 * below 0 or above frames is taken as 0 or frames and counted in clamped,
 * with a line.
 * fill runs on PipeWire's realtime thread, within the graph's cycle: it must
 * not allocate, take a lock another thread may hold for long, do I/O, print
 * or sleep, and should take a small part of the cycle. It is never called
 * while the client is stopped, paused or its stream is lost (the cycle, if
 * any, plays silence), nor during a destroy once it began: a call in progress
 * when zulopw_destroy is called ends before destroy returns, and none follows.
 * After a reconnection or a rebuild of the stream the new stream calls it
 * again (and timing starts afresh there, as for the profiles).
 * Under the pull mode zulopw_get_timing works as under the profiles
 * (pending_frames 0: nothing waits for a cycle; queued_frames and delay_ns
 * from the cycle's figures: the frames fill writes now are heard delay_ns
 * after the call), zulopw_pending_frames gives 0, zulopw_get_stats counts
 * cycles, frames_played (frames fill wrote), silence_frames and host_short,
 * zulopw_pause, zulopw_stop and zulopw_start stop and resume the calls;
 * zulopw_flush and zulopw_set_max_pending have no pending audio to act on
 * and give -ENOTSUP; zulopw_write_begin / zulopw_get_buffer and
 * zulopw_write_end / zulopw_release_buffer give null and -1 with a line
 * (once per client). The notify callback is not called.
 * Set before zulopw_start, from the host thread that creates the client. A
 * null fill goes back to the process callback the client had (its profile's).
 * Returns 0; -EBUSY once the client was started (nothing changes);
 * -EINVAL for a destroyed client, and, with a line
 * ("zulopw_set_fill_callback: no client"), a null one. */
ZULO_API int zulopw_set_fill_callback(zulopw_client *client, int32_t (*fill)(void *data, void *out, int32_t frames),
                                      void *data);

/* ------------------------------------------------- keeping sound in step */

/* Counters the library keeps per client (this library's addition). The
 * realtime thread updates them; read them with zulopw_get_stats. */
typedef struct zulopw_stats {
    uint64_t cycles;           /* process callbacks that queued a buffer (on the direct path every
                                  cycle; one no send reached counts its demand as silence) */
    uint64_t frames_played;    /* host frames handed to the stream */
    uint64_t silence_frames;   /* frames of silence played for want of audio */
    uint64_t overruns;         /* "BUFFER OVERRUN" lines */
    uint64_t underruns;        /* "BUFFER UNDERRUN" lines */
    uint64_t extreme_underruns;/* "EXTREME BUFFER UNDERRUN DETECTED" lines */
    uint64_t out_of_buffers;   /* cycles without a stream buffer */
    uint64_t host_late;        /* lock-step waits, and the direct path's waits for a send, that ended
                                  without the host (after the realtime side's bound: a quarter of
                                  the graph's cycle or of the period, whichever is shorter) */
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
    uint64_t host_short;       /* pull mode: cycles whose fill callback wrote fewer frames than
                                  asked (the rest played as silence, in silence_frames) */
} zulopw_stats;

/* Where the client's audio stands in time (this library's addition); filled
 * by zulopw_get_timing. Frames are the client's (zulopw_get_rate). */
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
 * queued_frames only. On the direct path each cycle publishes the figures
 * as it returns (pending_frames as zulopw_pending_frames: a held buffer
 * counts; played_frames the frames of the sends the stream got); the pull
 * mode as the profiles (pending_frames 0). A client whose process callback
 * was replaced by another of the host's (zulopw_update_process) publishes no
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
 * Returns the frames dropped (0 and up); -ENOTSUP for audio_format, the
 * direct path and the pull mode (nothing changes: the direct path's only
 * pending audio is a buffer the host sent, held back for the next cycle,
 * which plays);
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
 * destroyed client; -ENOTSUP for audio_format, the direct path and the pull
 * mode; a null
 * client gets a line ("zulopw_set_max_pending: no client") and -EINVAL. */
ZULO_API int zulopw_set_max_pending(zulopw_client *client, int32_t frames);

/* Copies the client's counters (this library's addition). Any thread. */
ZULO_API void zulopw_get_stats(const zulopw_client *client, zulopw_stats *out);

/* ------------------------------------------------ realtime host thread */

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
 *   notif_spice    its get sleeps until half a cycle after the host's last
 *                  turn, then spins until the cycle answers, so the host
 *                  keeps about half a core busy at realtime priority while
 *                  it plays (a thread that never slept would be stopped by
 *                  the kernel for some 50 ms a second, to give normal
 *                  threads their 5 %). Use it where a core can be spared. A get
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
 *   the direct path (zulopw_use_direct_path): the host sleeps in
 *                  zulopw_wait_sbuf_spoofed_loop until each cycle's turn;
 *                  realtime priority lets it answer within the turn's
 *                  quarter period. */
ZULO_API int zulopw_acquire_realtime(zulopw_client *client);

/* Returns the calling thread to normal scheduling (SCHED_OTHER). Returns 0;
 * a negative errno with one line when the system refuses. client may be
 * null or destroyed (the thread then sets SCHED_OTHER itself); a
 * thread that was not realtime stays as it is and gets 0. Host thread. */
ZULO_API int zulopw_drop_realtime(zulopw_client *client);

/* ------------------------------------------------------------ the desktop */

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

/* The id of the client's node on the PipeWire server (this library's
 * addition), as pw-dump, pw-cli and the registry show it: SPA_ID_INVALID
 * (0xffffffff) until the stream is connected (the server learns of it once
 * zulopw_start runs the thread loop), after its loss and for a null or
 * destroyed client; a reconnection brings a new id. Any host thread; it
 * reads one value and waits for nothing. */
ZULO_API uint32_t zulopw_get_node_id(const zulopw_client *client);

/* ------------------------------------------------------ the library's lines */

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

/* ------------------------------------------- events, sinks, volume, drain
 * This library's additions for a host's audio backend: what happens to the
 * stream as records instead of lines, the lines' kinds, the sinks and a move
 * between them, the stream's volume, and a drain. docs/events.md and
 * docs/devices.md say more. */

/* How much an event or a line matters. */
typedef enum zulopw_severity {
    ZULOPW_SEVERITY_INFO = 0,    /* news: streaming, a sink added, a move */
    ZULOPW_SEVERITY_WARNING = 1, /* a listener may hear it: the host late, audio piling up */
    ZULOPW_SEVERITY_ERROR = 2    /* the stream stopped playing: a fall, a refusal */
} zulopw_severity;

/* What a line of the library is about (zulo_set_line_handler_with_kind). */
typedef enum zulo_line_kind {
    ZULO_LINE_INFO = 0,           /* the banner, the profile, configuration updates */
    ZULO_LINE_CONFIG = 1,         /* "Invalid ...": a configuration refused */
    ZULO_LINE_CALL = 2,           /* a call refused or corrected ("zulopw_...: ...") */
    ZULO_LINE_TOO_LITTLE_PENDING = 3, /* "BUFFER OVERRUN": a cycle found nothing pending */
    ZULO_LINE_TOO_MUCH_PENDING = 4,   /* "BUFFER UNDERRUN", "EXTREME BUFFER UNDERRUN DETECTED" */
    ZULO_LINE_OUT_OF_BUFFERS = 5, /* "out of buffers: ..." */
    ZULO_LINE_STREAM = 6,         /* the stream fell ("zuloton: stream ...") or came back */
    ZULO_LINE_DROPPED = 7,        /* "zuloton: N lines dropped; ..." */
    ZULO_LINE_REPEATED = 8        /* "zuloton: last line repeated N times in T ms" */
} zulo_line_kind;

typedef void (*zulo_line_handler_with_kind)(const char *line, zulo_line_kind kind, zulopw_severity severity,
                                            void *data);

/* zulo_set_line_handler, with each line's kind and severity: a host filters
 * without matching texts (the texts stay as they are). One handler takes the
 * lines at a time: setting this one replaces a zulo_set_line_handler's, and
 * the other way round; null puts the lines back on standard output. Threads,
 * waits, results and rules as zulo_set_line_handler. */
ZULO_API int zulo_set_line_handler_with_kind(zulo_line_handler_with_kind handler, void *data);

/* What an event reports. Figures are in zulopw_event.value and .value2. */
typedef enum zulopw_event_kind {
    ZULOPW_EVENT_STREAMING = 0,      /* the stream streams (value: its node id) */
    ZULOPW_EVENT_PAUSED = 1,         /* PipeWire's paused state: connected, not running (before
                                        its first link; value its node id) */
    ZULOPW_EVENT_FALLEN = 2,         /* the stream fell; text: PipeWire's reason (value 1: the server
                                        went away) */
    ZULOPW_EVENT_RECONNECTED = 3,    /* a rebuilt stream streams: value the gap in ms, value2 the
                                        frames pending at the fall, dropped */
    ZULOPW_EVENT_REFUSED = 4,        /* the session manager will not link the stream; text: why */
    ZULOPW_EVENT_HOST_LATE = 5,      /* lock-step waits for the host's turn that ended without it
                                        (count); value the frames pending at the last */
    ZULOPW_EVENT_TOO_MUCH_PENDING = 6,  /* cycles or sends that found audio piling up (count);
                                           value the pending frames at the last */
    ZULOPW_EVENT_TOO_LITTLE_PENDING = 7,/* cycles that found nothing pending (count) */
    ZULOPW_EVENT_SINK_ADDED = 8,     /* value the sink's id, text its node.name */
    ZULOPW_EVENT_SINK_REMOVED = 9,   /* value the sink's id, text its node.name */
    ZULOPW_EVENT_DEFAULT_SINK_CHANGED = 10, /* text the new default's node.name ("" none) */
    ZULOPW_EVENT_STREAM_MOVED = 11,  /* the stream plays into another sink: value its id, text its name */
    ZULOPW_EVENT_VOLUME_CHANGED = 12,/* from outside (a mixer): fvalue the gain (0..1, the channels'
                                        largest), value 1 when muted */
    ZULOPW_EVENT_DRAINED = 13,       /* a zulopw_drain saw every frame heard (value2 the frames) */
    ZULOPW_EVENT_DROPPED = 14        /* events lost because the handler did not keep up (count) */
} zulopw_event_kind;

/* One event. Valid for the handler's call only (copy what you keep). */
typedef struct zulopw_event {
    zulopw_event_kind kind;
    zulopw_severity severity;
    uint32_t count;   /* occurrences this event stands for (the realtime conditions are at most
                         one event of a kind per 100 ms: count is the number since the last) */
    int64_t time_ns;  /* CLOCK_MONOTONIC of the last occurrence */
    int64_t value;    /* the kind's figure (see zulopw_event_kind), else 0 */
    int64_t value2;   /* the kind's second figure, else 0 */
    float fvalue;     /* the kind's figure as a float, else 0 */
    const char *text; /* the kind's text, else ""; never null */
} zulopw_event;

typedef void (*zulopw_event_handler)(const zulopw_event *event, void *data);

/* Sets the client's event handler (null: none). The handler is called with
 * data, one event at a time in the order they happened, on the library's
 * event thread ("zulo-events", normal priority, every signal blocked): never
 * on PipeWire's realtime thread, nor on the thread loop, nor a host's. The
 * realtime thread only records its conditions (no allocation, no I/O, no
 * lock); other events are queued without waiting. A slow or blocked handler
 * fills the queue: events that find it full are dropped and counted, and
 * reported as one ZULOPW_EVENT_DROPPED before the next delivered event; no
 * cycle waits for it. The handler must not call zulopw_destroy or
 * zulopw_set_event_handler (it may call the other functions). Once this
 * returns the previous handler is not called again (it waits for a call in
 * progress). Host thread. Returns 0; -EINVAL for a null or destroyed client;
 * -EDEADLK from inside the handler. zulopw_destroy sets it to null. */
ZULO_API int zulopw_set_event_handler(zulopw_client *client, zulopw_event_handler handler, void *data);

/* Waits until every frame released before the call was heard, by the
 * timing's played count and the stream's queue (see zulopw_get_timing),
 * at most timeout_ms (0: a look only). Releases by other threads meanwhile
 * are allowed and are not waited for. A sink that does not report its own
 * period (a null sink) hears the end up to a graph cycle later. Returns 0
 * once heard (with a ZULOPW_EVENT_DRAINED), else the frames not yet heard at
 * the timeout (> 0). On the direct path the frames released are those the
 * sends gave (a buffer held back for the next cycle counts). -ENOTSUP under
 * audio_format and a process callback of the host's own (no count of what
 * the host released); -EAGAIN for a client that is not started; -EINVAL
 * for a null or destroyed client or a negative timeout. Host thread; takes
 * no lock. */
ZULO_API int32_t zulopw_drain(zulopw_client *client, int32_t timeout_ms);

/* The stream's volume through PipeWire's own stream controls (the node's
 * channelVolumes and mute), which a desktop mixer shows and may change.
 * zulopw_set_volume: gain 0.0 to 1.0 (linear, the same for every channel).
 * zulopw_set_channel_volumes: one gain per channel, count the client's
 * channels. zulopw_set_mute: on != 0 mutes, 0 unmutes (the volume stays).
 * zulopw_get_volume: the largest channel's gain as last set by us or by the
 * mixer (1.0 until either), -1 for a null or destroyed client; zulopw_get_mute
 * 1 or 0, -1 likewise. The value holds across a reconnection. A change from
 * outside comes as ZULOPW_EVENT_VOLUME_CHANGED. Host thread (takes the
 * thread loop's lock). Returns 0; -EINVAL for a gain outside 0..1 (or not a
 * number), a count other than the channels, a null or destroyed client;
 * PipeWire's negative errno. */
ZULO_API int zulopw_set_volume(zulopw_client *client, float gain);
ZULO_API int zulopw_set_channel_volumes(zulopw_client *client, const float *gains, uint32_t count);
ZULO_API int zulopw_set_mute(zulopw_client *client, int on);
ZULO_API float zulopw_get_volume(const zulopw_client *client);
ZULO_API int zulopw_get_mute(const zulopw_client *client);

/* One audio sink of the server, as zulopw_list_sinks hands it out (valid for
 * that call only). */
typedef struct zulopw_sink {
    uint32_t id;             /* the node's id */
    const char *name;        /* node.name: what zulopw_set_target and target.object take */
    const char *description; /* node.description, else name */
    uint32_t channels;       /* audio.channels where known, else 0 */
    uint32_t rate;           /* audio.rate where known, else 0 */
    int is_default;          /* 1 for the session manager's default sink */
} zulopw_sink;

/* Calls each(sink, data) for every audio sink of the server, on the calling
 * thread, over a connection of its own (no client needed; one may be
 * playing). Waits at most ZULOPW_WAIT_TIMEOUT_MS for the server's answer.
 * Returns how many sinks it listed (0 and up), -EINVAL for a null each,
 * -ECONNREFUSED (or another negative errno) when no server answers,
 * -ETIMEDOUT when it did not answer in time. Host thread; not from an event
 * handler. */
ZULO_API int zulopw_list_sinks(void (*each)(const zulopw_sink *sink, void *data), void *data);

/* Moves the live stream to the sink named name (node.name), or back to
 * following the default sink with null (the session manager's choice). The
 * pending audio stays and plays at the new sink; what the old sink had
 * queued is lost (docs/devices.md gives the figures). The target holds
 * across a reconnection; set before zulopw_start or while the stream is
 * rebuilt, it applies to the node that comes. Host thread (not an event
 * handler: it may ask the server over a connection of its own). Returns 0;
 * -ENOENT when no sink has that name (nothing changes); -EINVAL for a null
 * or destroyed client; a negative errno of zulopw_list_sinks or PipeWire's. */
ZULO_API int zulopw_set_target(zulopw_client *client, const char *name);

#ifdef __cplusplus
}
#endif

#endif /* ZULOTON_PW_HOST_H */
