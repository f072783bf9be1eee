// SPDX-License-Identifier: MIT
// Reconnection: when the connection to the server breaks, the client's
// context, connection and stream are torn down and built again, with the same
// properties, format and event table, until a server answers. A stream that
// falls to error or unconnected while the connection lives (its node was
// destroyed, the session manager refused it) is rebuilt the same way, on the
// same connection first. All of it runs on the client's thread loop (never on
// the realtime thread): the loss is heard on the connection or the stream,
// and a timer on the loop paces the attempts.
#include "zulo_events.h"
#include "zulo_internal.h"

#include <pipewire/pipewire.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

struct zulopw_reconnect {
    pw_loop *loop;          // the client's thread loop
    spa_source *timer;      // the next attempt
    pw_properties *props;   // the stream's properties, copied for every rebuild (may be null)
    spa_hook core_listener; // on client->core while `watching`
    bool watching;
    int32_t enabled;        // zulopw_set_reconnect (atomic)
    bool rebuilding;        // from the loss until a rebuilt stream streams (loop thread)
    bool torn_down;         // the lost stream is gone and its pending audio dropped
    bool server_lost;       // the loss began with the connection's, not the stream's
    bool whole;             // the next teardown takes the connection and context too
    int32_t first_cycle_due; // a rebuilt stream streams; its first cycle counts the return (atomic)
    int64_t delay_ns;       // until the attempt after a failed one
    int64_t lost_at_ns;
    int64_t returned_at_ns; // when a rebuilt stream last streamed
};

namespace {

// 50 ms doubling to 800 ms: a server that answers is tried within 0.8 s, so
// that the first cycle on it (linking takes a session manager some tens of
// milliseconds) comes within a second.
constexpr int64_t first_delay_ns = 50 * 1000000;
constexpr int64_t longest_delay_ns = 800 * 1000000;
// How long a teardown waits for the client's lock (a host between a get and
// its send holds it) before it tries again on the next turn of the loop.
constexpr int64_t lock_wait_ns = 10 * 1000000;
constexpr int64_t lock_retry_ns = 10 * 1000000;
// A rebuilt stream that falls again this soon after it streamed counts as one
// that keeps failing: its next attempt waits the backoff's delay.
constexpr int64_t settled_ns = 1000 * 1000000;

void arm(zulopw_reconnect *r, int64_t ns)
{
    timespec value{time_t(ns / 1000000000), long(ns % 1000000000)};
    pw_loop_update_timer(r->loop, r->timer, &value, nullptr, false);
}

// The attempt failed: the next one after the delay, which doubles up to its longest.
void back_off(zulopw_reconnect *r)
{
    arm(r, r->delay_ns);
    r->delay_ns = r->delay_ns * 2 < longest_delay_ns ? r->delay_ns * 2 : longest_delay_ns;
}

// The lost stream goes, and with `whole` its connection and context; audio
// pending for it is dropped (counted), so that it does not play late on the
// next stream. False when the client's lock could not be had in time, or a
// whole teardown finds a host still inside the context's thread utilities
// (zulopw_acquire_realtime).
bool tear_down(zulopw_client *client, bool whole)
{
    if (whole && zulo::load_acquire(&client->rt_users) != 0)
        return false;
    zulo::close_stream(client, !whole);
    // A connection set aside with a stream whose buffer a host holds lives
    // on in its context: the new connection is made in the same one.
    if (whole && client->context && !client->direct_aside_core) {
        pw_context_destroy(client->context);
        client->context = nullptr;
    }
    // No cycle runs any more: a return the old stream did not see is void.
    __atomic_store_n(&client->reconnect->first_cycle_due, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&client->stats.connected, 0, __ATOMIC_RELAXED);
    if (zulo::lock_until(&client->lock, zulo::monotonic_ns() + lock_wait_ns) != 0)
        return false;
    // Under the handshake profiles write_pos counts the pending bytes (the
    // cursor profiles keep their cursors).
    if (zulo::process_kind(client) == zulo::ProcessKind::handshake) {
        if (client->write_pos > 0)
            zulo::count(&client->stats.dropped_frames, uint64_t(client->write_pos / client->format->stride));
        zulo::store_release(&client->write_pos, 0); // read without the lock too
        client->pending_at = 0;
    }
    pthread_mutex_unlock(&client->lock);
    return true;
}

// One turn of the backoff, on the thread loop.
void on_timer(void *data, uint64_t)
{
    auto *client = static_cast<zulopw_client *>(data);
    zulopw_reconnect *r = client->reconnect;
    const int32_t stopping = zulo::load_acquire(&client->stopping);
    if (stopping == zulo::destroy_requested || !r->rebuilding || !zulo::load_relaxed(&r->enabled))
        return;
    if (!r->torn_down) {
        if (!tear_down(client, r->whole)) {
            arm(r, lock_retry_ns);
            return;
        }
        r->torn_down = true;
    }
    if (client->stream)
        return; // a rebuilt stream waits to be linked
    int error = 0;
    // A client stopped or paused meanwhile gets its stream paused, as the stop left it.
    if (zulo::build_stream(client, r->props ? pw_properties_copy(r->props) : nullptr,
                           stopping != 0 || zulo::paused(client), &error) !=
        zulo::Built::ok)
        back_off(r);
}

// A loss while the client streamed: the attempts start over from the first delay.
void begin_loss(zulopw_client *client)
{
    zulopw_reconnect *r = client->reconnect;
    r->rebuilding = true;
    r->delay_ns = first_delay_ns;
    r->lost_at_ns = zulo::monotonic_ns();
    // The loss line is the host's one line until the reconnection: its
    // calls fail without one of their own.
    __atomic_store_n(&client->lost_reported, 1, __ATOMIC_RELAXED);
}

void on_core_error(void *data, uint32_t id, int, int res, const char *)
{
    auto *client = static_cast<zulopw_client *>(data);
    zulopw_reconnect *r = client->reconnect;
    // The connection broke: the server went away (the stream falls to
    // unconnected for the same reason, just after this).
    if (id != PW_ID_CORE || res != -EPIPE)
        return;
    __atomic_store_n(&client->stats.connected, 0, __ATOMIC_RELAXED);
    if (!zulo::load_relaxed(&r->enabled))
        return;
    if (!r->rebuilding) // not a rebuilt connection that broke before it streamed
        begin_loss(client);
    r->server_lost = true;
    r->whole = true;
    r->torn_down = false;
    arm(r, 1); // at once, but not inside the connection's own event
}

const pw_core_events core_events = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.error = on_core_error;
    return e;
}();

} // namespace

void zulo::reconnect_init(zulopw_client *client, pw_properties *props)
{
    auto *r = static_cast<zulopw_reconnect *>(calloc(1, sizeof(zulopw_reconnect)));
    if (r) {
        r->loop = pw_thread_loop_get_loop(client->loop);
        r->timer = pw_loop_add_timer(r->loop, on_timer, client);
    }
    if (!r || !r->timer) {
        zulo::say("zulopw_init_stream: cannot make the reconnection's timer; a lost server is not reconnected");
        free(r);
        pw_properties_free(props);
        return;
    }
    r->props = props;
    r->enabled = 1;
    client->reconnect = r;
}

void zulo::reconnect_free(zulopw_client *client)
{
    zulopw_reconnect *r = client->reconnect;
    if (!r)
        return;
    pw_loop_destroy_source(r->loop, r->timer);
    pw_properties_free(r->props);
    free(r);
    client->reconnect = nullptr;
}

void zulo::watch_server(zulopw_client *client)
{
    zulopw_reconnect *r = client->reconnect;
    if (!r || !client->core || r->watching)
        return;
    pw_core_add_listener(client->core, &r->core_listener, &core_events, client);
    r->watching = true;
}

void zulo::unwatch_server(zulopw_client *client)
{
    zulopw_reconnect *r = client->reconnect;
    if (!r || !r->watching)
        return;
    spa_hook_remove(&r->core_listener);
    r->watching = false;
}

bool zulo::reconnecting(const zulopw_client *client)
{
    return client->reconnect && client->reconnect->rebuilding;
}

bool zulo::server_lost(const zulopw_client *client)
{
    return client->reconnect && client->reconnect->rebuilding && client->reconnect->server_lost;
}

void zulo::on_stream_fell(zulopw_client *client)
{
    zulopw_reconnect *r = client->reconnect;
    __atomic_store_n(&client->stats.connected, 0, __ATOMIC_RELAXED);
    // Our own teardowns remove the state listener before the stream goes, so
    // a fall heard here came from outside; a destroy under way rebuilds nothing.
    if (!r || !zulo::load_relaxed(&r->enabled) || zulo::load_acquire(&client->stopping) == zulo::destroy_requested)
        return;
    if (r->rebuilding && !r->torn_down)
        return; // the connection's loss tears it down already
    // A stream that streamed a while is rebuilt at once, on its connection.
    // One that fell before it streamed, or just after, keeps failing: the
    // next attempt waits the backoff's delay and builds the connection anew.
    const bool failing =
        r->rebuilding || (r->returned_at_ns && zulo::monotonic_ns() - r->returned_at_ns < settled_ns);
    if (!r->rebuilding) {
        const int64_t delay_ns = r->delay_ns;
        begin_loss(client);
        r->server_lost = false;
        if (failing)
            r->delay_ns = delay_ns; // the backoff goes on where it stood
    }
    r->whole = failing;
    r->torn_down = false;
    if (failing)
        back_off(r);
    else
        arm(r, 1);
}

void zulo::reconnect_cycle(zulopw_client *client)
{
    zulopw_reconnect *r = client->reconnect;
    if (!r || !__atomic_load_n(&r->first_cycle_due, __ATOMIC_RELAXED) ||
        !__atomic_exchange_n(&r->first_cycle_due, 0, __ATOMIC_ACQ_REL))
        return;
    zulo::count(&client->stats.reconnects);
    __atomic_store_n(&client->stats.connected, 1, __ATOMIC_RELAXED);
}

void zulo::on_streaming(zulopw_client *client)
{
    zulopw_reconnect *r = client->reconnect;
    if (!r || !r->rebuilding)
        return;
    r->rebuilding = false;
    r->returned_at_ns = zulo::monotonic_ns();
    const uint32_t ms = uint32_t((zulo::monotonic_ns() - r->lost_at_ns) / 1000000);
    if (r->server_lost)
        zulo::defer_printf(zulo::Lane::loop_lock, client,
                           "zuloton: reconnected to the PipeWire server, %u ms after its loss; audio pending then "
                           "was dropped\n",
                           ms);
    else
        zulo::defer_printf(zulo::Lane::loop_lock, client,
                           "zuloton: reconnected the stream, %u ms after its fall; audio pending then was dropped\n",
                           ms);
    zulo::on_reconnected_event(client, ms);
    // The first cycle on the new stream counts the return (reconnect_cycle).
    zulo::store_release(&r->first_cycle_due, 1);
    // The host's calls work again; a later loss gets its line again.
    zulo::store_release(&client->stream_lost, 0);
    __atomic_store_n(&client->lost_reported, 0, __ATOMIC_RELAXED);
}

int zulopw_set_reconnect(zulopw_client *client, int enabled)
{
    if (!client || !client->reconnect) {
        zulo::say("zulopw_set_reconnect: no client");
        return -1;
    }
    zulopw_reconnect *r = client->reconnect;
    __atomic_store_n(&r->enabled, enabled ? 1 : 0, __ATOMIC_RELAXED);
    if (enabled) {
        // Attempts that a switch-off ended go on.
        pw_thread_loop_lock(client->loop);
        if (r->rebuilding)
            arm(r, 1);
        pw_thread_loop_unlock(client->loop);
    }
    return 0;
}
