// SPDX-License-Identifier: MIT
// The client record: creation, its building blocks, start, stop and teardown.
#include "zulo_cycle_trace.h"
#include "zulo_events.h"
#include "zulo_internal.h"
#include "zulo_sinks.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>

namespace {

// The library's single client; static, so its address never changes while
// its stream holds pointers into it.
zulopw_client the_client;

// Start, stop and a destroy's teardown of the stream and loop, one at a time
// whichever host threads call them: each works on the thread loop, which the
// teardown destroys. Held across the loop's own calls and a start's bounded
// wait for the client's lock; never while a destroy waits for the hosts.
std::mutex lifecycle_mutex;

void start_client(zulopw_client *client, const char *who);
void teardown(zulopw_client *client);

// A destroy has claimed the client (or finished with it).
bool torn_down(const zulopw_client *client)
{
    return zulo::load_acquire(&client->teardown) != zulo::teardown_none;
}

constexpr uint32_t stream_flags = PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS;

// Wakes signal_spice waiters so they see `stopping` or `stream_lost`. When
// another thread holds the lock at that moment the broadcast goes out
// without it: the waiters' timed waits cover a wake-up lost that way.
void wake_waiters(zulopw_client *client)
{
    const bool locked = pthread_mutex_trylock(&client->lock) == 0;
    pthread_cond_broadcast(zulo::objects.buffer_signal);
    if (locked)
        pthread_mutex_unlock(&client->lock);
    zulo::wake_flag_sleepers(zulo::objects.buffer_ready);
    zulo::wake_direct_waiters(client);
}

// A stop or destroy between a get and its send, on the thread that made the
// get: a handshake get holds the lock that pausing or destroying the stream
// would wait for (through the cycle), so the lock is let go first and the
// uncommitted block dropped. A twin_cursor position is let go by a destroy
// only. Another thread's position is closed by that thread's own send.
void release_own_open_get(zulopw_client *client, bool destroying)
{
    const int32_t open = zulo::load_acquire(&client->get_open);
    if (!(open == zulo::open_locked || (destroying && (open == zulo::open_ring || open == zulo::open_direct))) ||
        !pthread_equal(__atomic_load_n(&client->open_thread, __ATOMIC_RELAXED), pthread_self()))
        return;
    if (open == zulo::open_locked)
        pthread_mutex_unlock(&client->lock);
    if (open == zulo::open_direct && client->loop) {
        pw_thread_loop_lock(client->loop);
        zulo::direct_let_go(client);
        pw_thread_loop_unlock(client->loop);
    }
    zulo::store_release(&client->get_open, zulo::open_none);
    zulo::say("zuloton: a write position was still open; its block is dropped");
}

// Frees what zulopw_init_buffer made and clears the handles.
void free_buffers(zulopw_client *client)
{
    free(client->format);
    free(client->pod_buf);
    free(client->sbuf);
    client->format = nullptr;
    client->pod_buf = nullptr;
    client->sbuf = nullptr;
    client->held_buffer = nullptr;
    client->direct_late = nullptr;
    zulo::timing_free(client);
    zulo::forget_cycles(client);
    pthread_mutex_destroy(&client->lock);
}

// Destroy's wait for the host threads: until none is inside a call and no
// other thread's position is open, or ns passed. True when they all left.
bool hosts_left_within(zulopw_client *client, int64_t ns)
{
    const int64_t deadline = zulo::monotonic_ns() + ns;
    while (__atomic_load_n(&client->get_open, __ATOMIC_SEQ_CST) != zulo::open_none ||
           __atomic_load_n(&client->waiters, __ATOMIC_SEQ_CST) != 0) {
        if (zulo::monotonic_ns() >= deadline)
            return false;
        usleep(1000);
        wake_waiters(client);
    }
    return true;
}

// Before the stream goes: a direct-path host of another thread that fills a
// stream buffer sends it (its send sees the destroy and drops it), and no
// thread is still inside a call that uses the loop. At most ns; true when
// they all left. A direct position still open then is the send's to end:
// the stream, the loop and the buffers are left to it (false).
bool direct_hosts_left_within(zulopw_client *client, int64_t ns)
{
    const auto direct_open = [client] {
        return (__atomic_load_n(&client->get_open, __ATOMIC_SEQ_CST) & ~zulo::open_abandoned) == zulo::open_direct;
    };
    const auto inside = [client] { return __atomic_load_n(&client->waiters, __ATOMIC_SEQ_CST) != 0; };
    const int64_t deadline = zulo::monotonic_ns() + ns;
    while (direct_open() || inside()) {
        if (zulo::monotonic_ns() >= deadline) {
            // Calls of other kinds may stay (a flush waiting for the lock):
            // they use no stream, and the wait after its end covers them.
            int32_t open = zulo::open_direct;
            return !__atomic_compare_exchange_n(&client->get_open, &open, open | zulo::open_abandoned, false,
                                                __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
        }
        usleep(1000);
        wake_waiters(client);
    }
    return true;
}

// Hands the client's buffers to the send of the position still open, if
// one is: true when that send will free them.
bool abandon_open_position(zulopw_client *client)
{
    int32_t open = zulo::load_acquire(&client->get_open);
    while (open == zulo::open_locked || open == zulo::open_ring)
        if (__atomic_compare_exchange_n(&client->get_open, &open, open | zulo::open_abandoned, false,
                                        __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            return true;
    return false;
}

// Runs on the thread loop: a stream that falls to error or unconnected (the
// server went away, its node was destroyed, it was refused) will not run
// another cycle, so waiting hosts give up, until a rebuilt stream streams again.
void on_state_changed(void *data, pw_stream_state, pw_stream_state state, const char *error)
{
    auto *client = static_cast<zulopw_client *>(data);
    if (state == PW_STREAM_STATE_STREAMING)
        zulo::on_streaming(client);
    if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING)
        __atomic_store_n(&client->node_id, pw_stream_get_node_id(client->stream), __ATOMIC_RELEASE);
    if (state != PW_STREAM_STATE_ERROR && state != PW_STREAM_STATE_UNCONNECTED) {
        zulo::on_state_event(client, state, error);
        return;
    }
    __atomic_store_n(&client->node_id, SPA_ID_INVALID, __ATOMIC_RELEASE);
    zulo::on_stream_fell(client); // before the line, which says whether it is rebuilt
    if (__atomic_exchange_n(&client->stream_lost, 1, __ATOMIC_ACQ_REL))
        return; // the fall was told already
    zulo::on_state_event(client, state, error);
    // A fall on a live server may be the session manager refusing what the
    // host set: the line names it.
    zulo::defer_printf(zulo::Lane::loop_lock, client, "zuloton: stream %s%s%s%s%s\n", pw_stream_state_as_string(state),
                       error ? ": " : "", error ? error : "", zulo::reconnecting(client) ? "; reconnecting" : "",
                       client == &the_client && !zulo::server_lost(client) ? zulo::stream_properties_note() : "");
    pthread_cond_broadcast(zulo::objects.buffer_signal);
    zulo::wake_direct_waiters(client);
}

const pw_stream_events state_events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = on_state_changed;
    e.control_info = [](void *data, uint32_t id, const pw_stream_control *control) {
        zulo::on_stream_control(static_cast<zulopw_client *>(data), id, control);
    };
    return e;
}();

// True, with a line naming the value, when a client cannot be built from cfg.
bool config_outside_limits(const zulo_config_record &cfg)
{
    const int64_t sample = zulo::sample_bytes(zulo::configured_format());
    if (cfg.channels < 1 || cfg.channels > int32_t(SPA_AUDIO_MAX_CHANNELS))
        zulo::sayf("zulopw_create: channels %d outside 1..%d; no client\n", cfg.channels, SPA_AUDIO_MAX_CHANNELS);
    else if (cfg.fpc <= 0)
        zulo::sayf("zulopw_create: fpc %d is not positive; no client\n", cfg.fpc);
    else if (cfg.rate <= 0)
        zulo::sayf("zulopw_create: rate %d is not positive; no client\n", cfg.rate);
    else if (int64_t(cfg.fpc) * cfg.channels * sample > int64_t(SAMPLE_BUFFER_CAPACITY))
        zulo::sayf("zulopw_create: fpc %d of %d channels exceeds the sample buffer; no client\n", cfg.fpc,
                   cfg.channels);
    else if (uint64_t(cfg.rate) * uint64_t(cfg.channels * sample) + SAMPLE_BUFFER_CAPACITY > INT32_MAX)
        zulo::sayf("zulopw_create: rate %d is too high for the sample buffer; no client\n", cfg.rate);
    else
        return false;
    return true;
}

// After close_stream: the loop stops, then the context's data thread ends.
void destroy_loop(zulopw_client *client)
{
    pw_thread_loop_stop(client->loop);
    zulo::reconnect_free(client);
    // A host inside zulopw_acquire_realtime leaves the context's thread
    // utilities first; one that comes later finds no context.
    pw_thread_loop_lock(client->loop);
    zulo::direct_forget_set_aside(client);
    pw_context *context = client->context;
    client->context = nullptr;
    pw_thread_loop_unlock(client->loop);
    while (zulo::load_acquire(&client->rt_users) != 0)
        usleep(1000);
    if (context)
        pw_context_destroy(context);
    pw_thread_loop_destroy(client->loop);
    client->loop = nullptr;
}

// The reason printed when no connection to a server could be made.
void print_no_server(const char *who, int error)
{
    const char *dir = getenv("XDG_RUNTIME_DIR");
    zulo::sayf("%s: cannot connect to the PipeWire server: %s (is one running in %s?)\n", who, strerror(error),
               dir ? dir : "XDG_RUNTIME_DIR, which is not set");
}

// Building blocks given no record print a line and do nothing.
bool no_record(const zulopw_client *client, const char *function)
{
    if (client)
        return false;
    zulo::sayf("%s: no client\n", function);
    return true;
}

} // namespace

bool zulo::client_live() { return zulo::load_acquire(&the_client.live) != 0; }

int32_t zulo::close_position(zulopw_client *client, int32_t kind)
{
    int32_t open = zulo::load_acquire(&client->get_open);
    do {
        if ((open & ~zulo::open_abandoned) != kind)
            return zulo::open_none;
        // An abandoned mark stays until the remains are freed: no creation before.
    } while (!__atomic_compare_exchange_n(&client->get_open, &open, open & zulo::open_abandoned, false,
                                          __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
    return open;
}

void zulo::close_stream(zulopw_client *client, bool keep_core)
{
    // Destroying the stream with the loop locked removes it from the data
    // loop; once this returns no process callback can run into the record.
    pw_thread_loop_lock(client->loop);
    bool set_aside = false;
    if (client->stream) {
        spa_hook_remove(&client->stream_listener);
        spa_hook_remove(&client->events_listener);
        // A buffer a direct-path host is filling stays mapped: its stream
        // (and the connection, when that goes too) waits for the host's send.
        set_aside = zulo::direct_set_aside(client, !keep_core);
        if (!set_aside)
            pw_stream_destroy(client->stream);
        client->stream = nullptr;
        __atomic_store_n(&client->node_id, SPA_ID_INVALID, __ATOMIC_RELEASE);
        client->props = nullptr; // owned and freed by the stream
        __atomic_store_n(&client->direct_late, nullptr, __ATOMIC_RELEASE); // it was the stream's
    }
    if (client->core && !keep_core) {
        zulo::unwatch_server(client);
        zulo::unwatch_devices(client);
        if (!set_aside)
            pw_core_disconnect(client->core);
        client->core = nullptr;
    }
    pw_thread_loop_unlock(client->loop);
}

void zulo::release_remains(zulopw_client *client, WaitGuard &sender)
{
    // The others leave within a wait slice, since the client is being destroyed.
    sender.leave();
    while (__atomic_load_n(&client->waiters, __ATOMIC_SEQ_CST) > 0)
        usleep(1000);
    // A direct-path position kept the stream and the loop too (its buffer
    // was the stream's): they go now.
    if (client->loop) {
        zulo::close_stream(client);
        destroy_loop(client);
    }
    free_buffers(client);
    zulo::store_release(&client->get_open, zulo::open_none);
}

pw_context *zulo::new_rt_context(pw_loop *loop)
{
    pw_context *context = pw_context_new(loop, pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    return context ? context : pw_context_new(loop, nullptr, 0);
}

void cb_empty(void *) {}

void zulopw_init_buffer(zulopw_client *client, spa_audio_info_raw info)
{
    if (no_record(client, __func__))
        return;
    zulo::init_client_lock(&client->lock);
    zulo::store_release(&client->teardown, zulo::teardown_none); // a record built again
    // Every position (write_pos, pending_at, a commit) stays within the
    // allocation, so an allocation within INT32_MAX keeps their sums in range.
    const uint64_t stride64 = uint64_t(info.channels) * zulo::sample_bytes(info.format);
    const uint64_t alloc64 = uint64_t(info.rate) * stride64 + SAMPLE_BUFFER_CAPACITY;
    if (alloc64 > INT32_MAX) {
        zulo::sayf("zulopw_init_buffer: %u Hz of %u channels need more than %d bytes of sample buffer; no buffers\n",
                   info.rate, info.channels, INT32_MAX);
        client->format = nullptr;
        client->sbuf = nullptr;
        client->pod_buf = nullptr;
        return;
    }
    const int32_t stride = int32_t(stride64);
    const auto alloc = uint32_t(alloc64);
    auto *format = static_cast<zulopw_format *>(calloc(1, sizeof(zulopw_format)));
    auto *sbuf = static_cast<uint8_t *>(calloc(alloc, 1));
    auto *pod = static_cast<uint8_t *>(calloc(ZULOPW_POD_SIZE, 1));
    if (!format || !sbuf || !pod || !zulo::timing_init(client)) {
        zulo::sayf("zulopw_init_buffer: cannot allocate %u bytes of sample buffer\n", alloc);
        free(format);
        free(sbuf);
        free(pod);
        client->format = nullptr;
        client->sbuf = nullptr;
        client->pod_buf = nullptr;
        return;
    }
    format->info = info;
    format->stride = stride;
    format->fpc = (*zulo::objects.config)->fpc;

    // The cursor profiles write and read the whole ring from the first
    // cycles on; the handshake profiles use its first bytes only.
    if (zulo::cursor_profile_active())
        zulo::make_resident(sbuf, alloc);
    client->format = format;
    client->sbuf = sbuf;
    client->write_pos = 0;
    client->pending_at = 0;
    client->capacity = SAMPLE_BUFFER_CAPACITY;
    client->alloc_size = alloc;
    client->pod_buf = pod;
    client->pod_size = ZULOPW_POD_SIZE;
    client->self = client;
    client->read_pos = int32_t(SAMPLE_BUFFER_CAPACITY - uint32_t(stride * format->fpc));
    client->period_ns = info.rate ? int64_t(format->fpc) * 1000000000 / info.rate : 0;
    zulo::forget_cycles(client);
}

void zulopw_init_events(zulopw_client *client, void (*callback)(void *), void *data, pw_stream_events events)
{
    if (no_record(client, __func__))
        return;
    zulo::note_process(client, events.process);
    client->events = events;
    client->events.version = 2;
    if (!client->callback)
        client->callback = cb_empty;
    if (callback) {
        client->callback = callback;
        client->callback_data = data;
    }
}

void zulopw_init_stream(zulopw_client *client, pw_properties *props)
{
    zulo::init_stream(client, props, __func__);
}

void zulo::init_stream(zulopw_client *client, pw_properties *props, const char *who)
{
    // A destroyed record keeps `self` and its events, but not its buffers.
    if (no_record(client, who) || client->events.version == 0 || !client->self || !client->format ||
        !client->pod_buf)
        return;
    zulo::start_writer(); // before the stream's threads can queue a line
    client->loop = pw_thread_loop_new("zulo", nullptr);
    if (!client->loop) {
        zulo::sayf("%s: cannot create the thread loop: %s\n", who, strerror(errno));
        pw_properties_free(props);
        return;
    }
    // With a copy of the properties, for a rebuild after the server's loss.
    zulo::reconnect_init(client, props ? pw_properties_copy(props) : nullptr);
    int error = 0;
    switch (zulo::build_stream(client, props, false, &error)) {
    case zulo::Built::ok:
        __atomic_store_n(&client->stats.connected, 1, __ATOMIC_RELAXED);
        return;
    case zulo::Built::no_context:
        zulo::sayf("%s: cannot create a PipeWire context: %s\n", who, strerror(error));
        break;
    case zulo::Built::no_server:
    case zulo::Built::not_connected:
        print_no_server(who, error);
        break;
    case zulo::Built::no_stream:
        zulo::sayf("%s: cannot create the stream: %s\n", who, strerror(error));
        break;
    }
    destroy_loop(client);
}

zulo::Built zulo::build_stream(zulopw_client *client, pw_properties *props, bool inactive, int *error)
{
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(client->pod_buf, client->pod_size);
    const spa_pod *params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &client->format->info)};
    if (!client->context)
        client->context = zulo::new_rt_context(pw_thread_loop_get_loop(client->loop));
    if (!client->context) {
        *error = errno;
        pw_properties_free(props);
        return Built::no_context;
    }
    if (!client->core) // a stream rebuilt on a connection that lives keeps it
        client->core = pw_context_connect(client->context, nullptr, 0);
    if (!client->core) {
        *error = errno;
        pw_properties_free(props);
        return Built::no_server;
    }
    zulo::watch_server(client);
    zulo::watch_devices(client);
    zulo::timing_new_stream(client);
    zulo::target_into_properties(props);
    client->props = props;
    client->stream = pw_stream_new(client->core, "zulo-stream", props);
    if (!client->stream) {
        *error = errno;
        client->props = nullptr; // freed by pw_stream_new
        zulo::close_stream(client);
        return Built::no_stream;
    }
    // The stream calls `events` in place, with the process context as data.
    pw_stream_add_listener(client->stream, &client->events_listener, &client->events, &client->stream);
    pw_stream_add_listener(client->stream, &client->stream_listener, &state_events, client);

    const uint32_t flags = stream_flags | (inactive ? PW_STREAM_FLAG_INACTIVE : 0);
    const int res = pw_stream_connect(client->stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, pw_stream_flags(flags), params, 1);
    if (res < 0) {
        *error = -res;
        zulo::close_stream(client);
        return Built::not_connected;
    }
    return Built::ok;
}

void zulopw_poll_start(zulopw_client *client)
{
    start_client(client, "zulopw_poll_start");
}

namespace {

void start_client(zulopw_client *client, const char *who)
{
    // A destroy owns the record from its claim on: nothing of it is read.
    if (!client || torn_down(client)) {
        zulo::sayf("%s: no client\n", who);
        return;
    }
    std::lock_guard<std::mutex> lifecycle(lifecycle_mutex);
    if (torn_down(client) || !client->format || (zulo::load_acquire(&client->get_open) & zulo::open_abandoned)) {
        zulo::sayf("%s: no client\n", who);
        return;
    }
    // A start on a stream that plays already must not race the realtime
    // thread: every cycle moves the cursors under the lock. The lock may be
    // the caller's own (a start between a get and its send; the lock says
    // so, EDEADLK): the pending audio is then dropped by letting it begin at
    // the open position, so that the send counts its block from there.
    const int rc = zulo::lock_for_host(client, false);
    if (rc == 0 || rc == EDEADLK) {
        client->pending_at = rc == EDEADLK ? client->pending_at + client->write_pos : 0;
        zulo::store_release(&client->write_pos, 0);
    } else {
        zulo::say("zulopw_start: another thread's write position stays open; its pending audio stays");
    }
    const uint32_t period = uint32_t(client->format->fpc * client->format->stride);
    zulo::store_release(&client->read_pos, int32_t(client->capacity - period));
    // twin_cursor's reader starts a period before the wrap point, over what
    // the ring held there from an earlier lap: that period plays as silence.
    // audio_format's host placed its audio there itself, so it stays.
    if ((rc == 0 || rc == EDEADLK) && zulo::process_kind(client) == zulo::ProcessKind::twin_cursor &&
        client->sbuf && period <= client->capacity)
        memset(client->sbuf + (client->capacity - period), 0, period);
    if (rc == 0)
        pthread_mutex_unlock(&client->lock);
    zulo::store_release(&client->started, 1);
    // A stopped client resumes; a destroy's request stays for its waiters. A
    // paused stream is inactive too: the start resumes it.
    const bool was_paused = zulo::timing_on_start(client);
    int32_t stopped = zulo::stop_requested;
    const bool resume =
        __atomic_compare_exchange_n(&client->stopping, &stopped, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE) ||
        was_paused;
    if (!client->loop)
        return;
    pw_thread_loop_start(client->loop);
    if (resume) {
        // Under the loop's lock: a reconnection replaces the stream there.
        pw_thread_loop_lock(client->loop);
        if (client->stream)
            pw_stream_set_active(client->stream, true);
        pw_thread_loop_unlock(client->loop);
    }
}

} // namespace

void zulopw_poll_stop(zulopw_client *client)
{
    if (no_record(client, __func__))
        return;
    // The caller's own open position is let go even beside a destroy, whose
    // wait for it then ends at once.
    release_own_open_get(client, false);
    if (torn_down(client))
        return;
    std::lock_guard<std::mutex> lifecycle(lifecycle_mutex);
    if (torn_down(client) || !client->format)
        return;
    // Waiters give up first, so that pausing the stream, which waits for the
    // realtime thread, never waits for a host.
    int32_t running = 0;
    __atomic_compare_exchange_n(&client->stopping, &running, zulo::stop_requested, false, __ATOMIC_ACQ_REL,
                                __ATOMIC_ACQUIRE);
    wake_waiters(client);
    zulo::timing_on_stop(client);
    if (!client->loop)
        return;
    pw_thread_loop_lock(client->loop);
    if (client->stream)
        pw_stream_set_active(client->stream, false);
    pw_thread_loop_unlock(client->loop);
    pw_thread_loop_stop(client->loop);
}

void zulopw_destroy_buffer(zulopw_client *client)
{
    if (no_record(client, __func__))
        return;
    // One destroy at a time owns the teardown; one beside it returns at once.
    // One after it finds the handles cleared (and frees a block that
    // zulopw_replace_buffer gave the destroyed record).
    int32_t was = zulo::load_acquire(&client->teardown);
    do {
        if (was == zulo::teardown_running)
            return;
    } while (!__atomic_compare_exchange_n(&client->teardown, &was, zulo::teardown_running, false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_SEQ_CST));
    // The claim above lets one teardown in at a time; should two ever meet
    // here, the second frees nothing twice and says so.
    if (__atomic_exchange_n(&client->teardown_inside, 1, __ATOMIC_ACQ_REL)) {
        zulo::say("zulopw_destroy: a teardown of this client runs already; this one does nothing");
        return;
    }
    teardown(client);
    __atomic_store_n(&client->teardown_inside, 0, __ATOMIC_RELEASE);
    zulo::store_release(&client->teardown, zulo::teardown_done);
}

namespace {

void teardown(zulopw_client *client)
{
    if ((!client->loop && !client->stream && !client->format && !client->sbuf && !client->pod_buf) ||
        (zulo::load_acquire(&client->get_open) & zulo::open_abandoned))
        return; // already destroyed
    __atomic_store_n(&client->stopping, zulo::destroy_requested, __ATOMIC_SEQ_CST);
    release_own_open_get(client, true);
    wake_waiters(client);
    {
        // A start or stop already inside ends first (neither waits for a
        // host); a start's clearing of `stopping` is undone here.
        std::lock_guard<std::mutex> lifecycle(lifecycle_mutex);
        __atomic_store_n(&client->stopping, zulo::destroy_requested, __ATOMIC_SEQ_CST);
        wake_waiters(client);
        // A stream buffer that another thread fills stays mapped until its
        // send, ZULOPW_WAIT_TIMEOUT_MS at most; a send later than that ends
        // the client itself.
        if (!direct_hosts_left_within(client, zulo::host_wait_ns)) {
            zulo::store_release(&client->live, 0);
            __atomic_store_n(&client->stats.connected, 0, __ATOMIC_RELAXED);
            zulo::sayf("zulopw_destroy: another thread's direct-path buffer is still held after %d ms; its send "
                       "ends the client\n",
                       ZULOPW_WAIT_TIMEOUT_MS);
            return;
        }
        // The stream goes first, so that no cycle reads the buffers any more. A
        // cycle waits a quarter period at most for a lock a host holds, so this
        // never waits for a host.
        if (client->loop) {
            zulo::close_stream(client);
            destroy_loop(client);
            zulo::events_client_destroyed(client);
            zulo::report_realtime_drops(); // no realtime thread queues any more
        }
    }
    __atomic_store_n(&client->stats.connected, 0, __ATOMIC_RELAXED);
    // Every waiter gives up within one of its wait slices. A position that
    // another thread got may still be written to until its send: nothing is
    // freed before, and after ZULOPW_WAIT_TIMEOUT_MS that send frees it all
    // (the record is no longer this call's to touch then).
    zulo::store_release(&client->live, 0);
    if (!hosts_left_within(client, zulo::host_wait_ns) && abandon_open_position(client)) {
        zulo::sayf("zulopw_destroy: another thread's write position is still open after %d ms; its release frees "
                   "the client's buffers\n",
                   ZULOPW_WAIT_TIMEOUT_MS);
        return;
    }
    hosts_left_within(client, INT64_MAX / 2); // a send that just closed its position leaves at once
    free_buffers(client);
}

} // namespace

void zulopw_update_callback(zulopw_client *client, void (*callback)(void *), void *data)
{
    if (!client) {
        zulo::say("zulopw_update_callback: no client");
        return;
    }
    client->callback = callback;
    client->callback_data = data;
}

zulopw_client *zulopw_create(const char *name, void (*callback)(void *), void *data)
{
    zulopw_client *client = &the_client;
    if (zulo::load_acquire(&client->live)) {
        zulo::say("zulopw_create: a client exists already; destroy it first");
        return nullptr;
    }
    if (zulo::load_acquire(&client->teardown) == zulo::teardown_running) {
        zulo::say("zulopw_create: the last client is still being destroyed; try again after its destroy");
        return nullptr;
    }
    if (zulo::load_acquire(&client->get_open) != zulo::open_none) {
        zulo::say("zulopw_create: a write position of the destroyed client is still open; release it first");
        return nullptr;
    }
    pw_init(nullptr, nullptr);
    const zulo_config_record cfg = **zulo::objects.config;
    if (config_outside_limits(cfg))
        return nullptr;

    // A new client starts from a cleared record: nothing of an earlier one
    // stays but `waiters`, which a thread still leaving a call on the old
    // one counts down.
    constexpr size_t waiters_at = offsetof(zulopw_client, waiters), after = waiters_at + sizeof(int32_t);
    memset(client, 0, waiters_at);
    memset(reinterpret_cast<char *>(client) + after, 0, sizeof *client - after);
    client->node_id = SPA_ID_INVALID;
    zulo::events_client_created(client);
    spa_audio_info_raw info{};
    info.format = spa_audio_format(zulo::configured_format());
    info.rate = uint32_t(cfg.rate);
    info.channels = uint32_t(cfg.channels);
    // Without an audio.position of the host's, every position stays 0.
    if (!zulo::stream_positions(info))
        return nullptr;
    zulopw_init_buffer(client, info);
    if (!client->sbuf)
        return nullptr;

    const uint32_t id = *zulo::objects.profile;
    if (id == 0) {
        zulo::say("Stable API unimplemented");
        zulopw_destroy_buffer(client);
        return nullptr;
    }
    if (id > 7 || !zulo::objects.dispatcher[id].process) {
        zulo::sayf("zulopw_create: profile %u (%s) has no process callback; no client\n", id,
                   zuloexp_name_by_profile(id));
        zulopw_destroy_buffer(client);
        return nullptr;
    }
    zulo::sayf("Experimental API enabled. Initializing profile '%d' (%s)\n", int(id), zuloexp_name_by_profile(id));

    const zuloexp_entry &row = zulo::objects.dispatcher[id];
    if (!callback && row.callback)
        zulopw_update_callback(client, row.callback, client);
    pw_stream_events events{};
    events.process = row.process;
    zulopw_init_events(client, callback, data, events);

    char latency[32];
    snprintf(latency, sizeof latency, "%d/%d", client->format->fpc, int(client->format->info.rate));
    pw_properties *props = pw_properties_new("media.type", "Audio", "media.category", "Playback", "media.role", "Game",
                                             "media.name", "待機", "application.name", name, "node.latency", latency,
                                             nullptr);
    if (!props) {
        zulo::say("zulopw_create: cannot allocate the stream properties");
        zulopw_destroy_buffer(client);
        return nullptr;
    }
    zulo::apply_stream_properties(props);
    client->profile_id = id;
    zulo::trace_open();
    zulopw_init_stream(client, props);
    if (!client->stream) {
        zulopw_destroy_buffer(client);
        return nullptr;
    }
    zulo::store_release(&client->live, 1);
    return client;
}

int zulo::with_lifecycle(zulopw_client *client, int (*change)(zulopw_client *, int), int arg)
{
    if (torn_down(client))
        return -EINVAL;
    std::lock_guard<std::mutex> lifecycle(lifecycle_mutex);
    if (torn_down(client) || !client->format)
        return -EINVAL;
    return change(client, arg);
}

int zulopw_start(zulopw_client *client)
{
    start_client(client, "zulopw_start");
    return 0;
}

int zulopw_stop(zulopw_client *client)
{
    if (!client)
        zulo::say("zulopw_stop: no client");
    else
        zulopw_poll_stop(client);
    return 0;
}

int zulopw_destroy(zulopw_client *client)
{
    if (!client)
        zulo::say("zulopw_destroy: no client");
    else
        zulopw_destroy_buffer(client);
    zulo::trace_close();
    return 0;
}

uint32_t zulopw_get_node_id(const zulopw_client *client)
{
    if (!client || !__atomic_load_n(&client->live, __ATOMIC_RELAXED))
        return SPA_ID_INVALID;
    return __atomic_load_n(&client->node_id, __ATOMIC_ACQUIRE);
}

void zulopw_get_stats(const zulopw_client *client, zulopw_stats *out)
{
    if (!out)
        return;
    *out = zulopw_stats{};
    if (!client)
        return;
    const uint64_t *from = &client->stats.cycles;
    uint64_t *to = &out->cycles;
    for (size_t i = 0; i < sizeof(zulopw_stats) / sizeof(uint64_t); i++)
        to[i] = __atomic_load_n(from + i, __ATOMIC_RELAXED);
}
