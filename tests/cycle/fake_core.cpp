// SPDX-License-Identifier: MIT
#include "fake_core.h"

#include <spa/param/audio/format-utils.h>

#include <cerrno>
#include <mutex>

namespace fake {

namespace {

// The client's thread loop: a pw_loop whose utils reach the server's timer.
struct ThreadLoop {
    pw_loop loop{};
    spa_loop_utils utils{};
    std::recursive_mutex lock; // PipeWire's is recursive too
};

// The handle is the ThreadLoop's own address, cast by pw_thread_loop_new, so only a handle made
// there may be passed.
ThreadLoop *of(pw_thread_loop *loop) { return reinterpret_cast<ThreadLoop *>(loop); }

spa_source *add_timer(void *, spa_source_timer_func_t func, void *data) { return server().add_timer(func, data); }

// The repeat interval and the absolute flag are dropped: each arming counts as one shot, and its
// value is kept as given.
int update_timer(void *, spa_source *, timespec *value, timespec *, bool)
{
    server().update_timer(value);
    return 0;
}

void destroy_source(void *, spa_source *) { server().destroy_timer(); }

const spa_loop_utils_methods utils_methods = [] {
    spa_loop_utils_methods m{};
    m.version = SPA_VERSION_LOOP_UTILS_METHODS;
    m.add_timer = add_timer;
    m.update_timer = update_timer;
    m.destroy_source = destroy_source;
    return m;
}();

int core_add_listener(void *object, spa_hook *listener, const pw_core_events *events, void *data)
{
    spa_hook_list_append(&static_cast<Core *>(object)->listeners, listener, events, data);
    return 0;
}

const pw_core_methods core_methods = [] {
    pw_core_methods m{};
    m.version = PW_VERSION_CORE_METHODS;
    m.add_listener = core_add_listener;
    return m;
}();

// The record behind a stream handle, which is its pool's.
StreamRecord *record_of(pw_stream *stream)
{
    // A record stays in the list after pw_stream_destroy and until reset(), so a destroyed
    // stream's handle is still found and a second destroy can be counted.
    for (auto &s : server().streams)
        if (s->pool.handle() == stream)
            return s.get();
    return nullptr;
}

int fake_context; // what a context handle points at

} // namespace

void StreamRecord::set_state(pw_stream_state to, const char *error)
{
    // The old state is saved and the new one stored before the listeners run, so a listener that
    // looks at the record already sees the state it is being told about.
    const pw_stream_state from = state;
    state = to;
    spa_hook_list_call(&listeners, pw_stream_events, state_changed, 0, from, to, error);
}

void Server::lose(Core &lost)
{
    spa_hook_list_call(&lost.listeners, pw_core_events, error, 0, PW_ID_CORE, 0, -EPIPE, "connection lost");
    for (auto &s : streams)
        if (s->core == &lost && !s->destroyed)
            s->set_state(PW_STREAM_STATE_UNCONNECTED, "connection lost");
}

void Server::fire_timer()
{
    if (!timer_armed_ || !timer_func_)
        return;
    // Disarmed before the callback runs, so a callback that arms the timer again leaves it armed;
    // clearing the flag afterwards would lose that. The 1 is the number of expirations.
    timer_armed_ = false;
    timer_func_(timer_data_, 1);
}

void Server::reset()
{
    // Stream and core handles point into these records, so no client may still use one when this
    // runs.
    streams.clear();
    cores.clear();
    contexts = 0;
    loops_destroyed = 0;
    up = true;
    timer_func_ = nullptr;
    timer_armed_ = false;
}

spa_source *Server::add_timer(spa_source_timer_func_t func, void *data)
{
    // There is a single slot: a second timer would replace the first and get the same source back.
    // It stays disarmed until update_timer gives it a time.
    timer_func_ = func;
    timer_data_ = data;
    timer_armed_ = false;
    return &timer_;
}

void Server::update_timer(const timespec *value)
{
    // Widened before multiplying, so the product is 64-bit: 2 s and 500000000 ns give 2500000000.
    // A null value counts as zero and disarms too.
    timer_ns_ = value ? int64_t(value->tv_sec) * 1000000000 + value->tv_nsec : 0;
    timer_armed_ = timer_ns_ != 0; // a zero value disarms, as with timerfd
}

void Server::destroy_timer()
{
    timer_func_ = nullptr;
    timer_armed_ = false;
}

Server &server()
{
    static Server the_server;
    return the_server;
}

} // namespace fake

using fake::server;

extern "C" {

pw_thread_loop *pw_thread_loop_new(const char *, const spa_dict *)
{
    auto *loop = new fake::ThreadLoop;
    // The timer functions ignore the object pointer passed here and go to server(), so every loop
    // shares the one timer.
    loop->utils.iface = SPA_INTERFACE_INIT(SPA_TYPE_INTERFACE_LoopUtils, SPA_VERSION_LOOP_UTILS,
                                           &fake::utils_methods, loop);
    loop->loop.utils = &loop->utils;
    return reinterpret_cast<pw_thread_loop *>(loop);
}

void pw_thread_loop_destroy(pw_thread_loop *loop)
{
    server().loops_destroyed++;
    delete fake::of(loop);
}
// No thread starts, so callbacks run on whichever thread calls fire_timer(), lose() or
// set_state().
int pw_thread_loop_start(pw_thread_loop *) { return 0; }
void pw_thread_loop_stop(pw_thread_loop *) {}
void pw_thread_loop_lock(pw_thread_loop *loop) { fake::of(loop)->lock.lock(); }
void pw_thread_loop_unlock(pw_thread_loop *loop) { fake::of(loop)->lock.unlock(); }
pw_loop *pw_thread_loop_get_loop(pw_thread_loop *loop) { return &fake::of(loop)->loop; }

pw_context *pw_context_new(pw_loop *, pw_properties *props, size_t)
{
    pw_properties_free(props);
    server().contexts++;
    // Every context gets this same address, so handles can't be told apart; the count is what
    // shows how many are live.
    return reinterpret_cast<pw_context *>(&fake::fake_context);
}

void pw_context_destroy(pw_context *) { server().contexts--; }

pw_core *pw_context_connect(pw_context *, pw_properties *props, size_t)
{
    // Freed before the check below, so a refused connection releases its properties as well.
    pw_properties_free(props);
    if (!server().up) {
        errno = ECONNREFUSED;
        return nullptr;
    }
    auto &core = server().cores.emplace_back(std::make_unique<fake::Core>());
    // The last argument comes back as `object` in core_add_listener. The handle returned is the
    // address of iface, the first member, which is why pw_core_disconnect and pw_stream_new can
    // cast it back to a Core.
    core->iface = SPA_INTERFACE_INIT(PW_TYPE_INTERFACE_Core, PW_VERSION_CORE, &fake::core_methods, core.get());
    spa_hook_list_init(&core->listeners);
    return reinterpret_cast<pw_core *>(&core->iface);
}

int pw_core_disconnect(pw_core *core)
{
    // Only marks the record, which stays in `cores` for the test to inspect; its streams hear
    // nothing.
    reinterpret_cast<fake::Core *>(core)->disconnected = true;
    return 0;
}

pw_stream *pw_stream_new(pw_core *core, const char *, pw_properties *props)
{
    auto &s = server().streams.emplace_back(std::make_unique<fake::StreamRecord>(reinterpret_cast<fake::Core *>(core)));
    s->props = props;
    // The size already includes the new stream, so the first after a reset gets 101 and the second
    // 102.
    s->node_id = uint32_t(100 + server().streams.size());
    return s->pool.handle();
}

void pw_stream_destroy(pw_stream *stream)
{
    fake::StreamRecord *s = fake::record_of(stream);
    // The first call sees 0 and goes on; a later one sees 1 or more and stops, so the properties
    // are freed once and no further state change is sent.
    if (s->destroys++)
        return; // destroyed twice: the test sees it in `destroys`
    // As PipeWire's: the listeners still on the stream hear it disconnect.
    if (s->state != PW_STREAM_STATE_UNCONNECTED)
        s->set_state(PW_STREAM_STATE_UNCONNECTED);
    s->destroyed = true;
    pw_properties_free(s->props);
    s->props = nullptr;
}

void pw_stream_add_listener(pw_stream *stream, spa_hook *listener, const pw_stream_events *events, void *data)
{
    spa_hook_list_append(&fake::record_of(stream)->listeners, listener, events, data);
}

int pw_stream_connect(pw_stream *stream, pw_direction, uint32_t, pw_stream_flags flags, const spa_pod **params,
                      uint32_t n_params)
{
    fake::StreamRecord *s = fake::record_of(stream);
    // Only the first parameter is read. Without one, the record's format stays as it was.
    if (n_params > 0 && params && params[0])
        spa_format_audio_raw_parse(params[0], &s->format);
    s->connected = true;
    s->active = !(flags & PW_STREAM_FLAG_INACTIVE);
    // Listeners hear this before pw_stream_connect returns. Any state after connecting comes from
    // the test, through set_state().
    s->set_state(PW_STREAM_STATE_CONNECTING);
    return 0;
}

int pw_stream_set_active(pw_stream *stream, bool active)
{
    fake::record_of(stream)->active = active;
    return 0;
}

uint32_t pw_stream_get_node_id(pw_stream *stream)
{
    fake::StreamRecord *s = fake::record_of(stream);
    return s ? s->node_id : SPA_ID_INVALID;
}

} // extern "C"
