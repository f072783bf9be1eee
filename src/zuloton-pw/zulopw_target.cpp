// SPDX-License-Identifier: MIT
// The client's watch of the server's sinks, on its stream's connection and
// thread loop: sinks added and removed, the default sink changed, and the
// sink our stream's links go into (a move, ours or the desktop's) come as
// events. zulopw_set_target moves the live stream the way a desktop does:
// the session manager's "default" metadata gets target.object for our
// node, and the session manager relinks the stream; the pending audio stays
// ours and plays at the new sink. The target is kept (one client per
// process) and set again for a rebuilt stream's node.
#include "zulo_events.h"
#include "zulo_internal.h"
#include "zulo_sinks.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

namespace {

struct Watch {
    zulopw_client *client = nullptr;
    pw_registry *registry = nullptr;
    spa_hook registry_listener{}, core_listener{}, metadata_listener{};
    pw_metadata *metadata = nullptr;
    std::map<uint32_t, zulo::SinkInfo> sinks;
    std::string default_name;
    int initial_seq = -1;
    bool initial = true;             // the connection's first globals: no events for them
    uint32_t linked_sink = SPA_ID_INVALID; // where our stream's links go
    uint32_t target_node = SPA_ID_INVALID; // the node our target was set for
} watch; // the thread loop's

// The host's target: "" follows the default. Under the thread loop's lock.
struct Target {
    std::string name;
    bool set = false;
} target;

const zulo::SinkInfo *sink_named(const std::string &name)
{
    for (const auto &[id, sink] : watch.sinks)
        if (sink.name == name)
            return &sink;
    return nullptr;
}

// Thread loop's lock held: tells the session manager where our node goes,
// as a desktop's mixer does; "-1" is the session manager's "follow the
// default" (a key removed would leave the stream where it is).
int apply_target(uint32_t node)
{
    if (!watch.metadata || node == SPA_ID_INVALID)
        return -EAGAIN;
    watch.target_node = node;
    pw_metadata_set_property(watch.metadata, node, "target.node", nullptr, nullptr);
    return pw_metadata_set_property(watch.metadata, node, "target.object", nullptr,
                                    target.name.empty() ? "-1" : target.name.c_str());
}

int on_metadata_property(void *, uint32_t subject, const char *key, const char *, const char *value)
{
    if (subject != PW_ID_CORE || !key || strcmp(key, "default.audio.sink") != 0)
        return 0;
    const std::string name = zulo::default_sink_name(value);
    if (name == watch.default_name)
        return 0;
    watch.default_name = name;
    if (!watch.initial)
        zulo::post_event(ZULOPW_EVENT_DEFAULT_SINK_CHANGED, ZULOPW_SEVERITY_INFO, 0, 0, 0, name.c_str());
    return 0;
}

const pw_metadata_events metadata_events = [] {
    pw_metadata_events e{};
    e.version = PW_VERSION_METADATA_EVENTS;
    e.property = on_metadata_property;
    return e;
}();

void on_global(void *, uint32_t id, uint32_t, const char *type, uint32_t, const spa_dict *props)
{
    zulo::SinkInfo sink;
    uint32_t out = 0, in = 0;
    if (zulo::sink_of_global(id, type, props, sink)) {
        watch.sinks[id] = sink;
        if (!watch.initial)
            zulo::post_event(ZULOPW_EVENT_SINK_ADDED, ZULOPW_SEVERITY_INFO, id, 0, 0, sink.name.c_str());
    } else if (!watch.metadata && zulo::default_metadata_global(type, props)) {
        watch.metadata = static_cast<pw_metadata *>(
            pw_registry_bind(watch.registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
        if (watch.metadata)
            pw_metadata_add_listener(watch.metadata, &watch.metadata_listener, &metadata_events, nullptr);
    } else if (zulo::link_of_global(type, props, out, in) &&
               out == __atomic_load_n(&watch.client->node_id, __ATOMIC_ACQUIRE) && in != watch.linked_sink &&
               watch.sinks.count(in)) {
        const bool moved = watch.linked_sink != SPA_ID_INVALID;
        watch.linked_sink = in;
        if (moved)
            zulo::post_event(ZULOPW_EVENT_STREAM_MOVED, ZULOPW_SEVERITY_INFO, in, 0, 0, watch.sinks[in].name.c_str());
    }
}

void on_global_remove(void *, uint32_t id)
{
    const auto it = watch.sinks.find(id);
    if (it == watch.sinks.end())
        return;
    zulo::post_event(ZULOPW_EVENT_SINK_REMOVED, ZULOPW_SEVERITY_INFO, id, 0, 0, it->second.name.c_str());
    watch.sinks.erase(it);
    if (watch.linked_sink == id)
        watch.linked_sink = SPA_ID_INVALID; // the session manager links us elsewhere: no move of ours
}

void on_done(void *, uint32_t id, int seq)
{
    if (id == PW_ID_CORE && seq == watch.initial_seq)
        watch.initial = false;
}

const pw_registry_events registry_events = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = on_global;
    e.global_remove = on_global_remove;
    return e;
}();

const pw_core_events core_events = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.done = on_done;
    return e;
}();

} // namespace

void zulo::watch_devices(zulopw_client *client)
{
    if (!client->core || watch.registry)
        return;
    watch.client = client;
    watch.registry = pw_core_get_registry(client->core, PW_VERSION_REGISTRY, 0);
    if (!watch.registry)
        return;
    watch.initial = true;
    watch.linked_sink = SPA_ID_INVALID;
    watch.target_node = SPA_ID_INVALID;
    pw_registry_add_listener(watch.registry, &watch.registry_listener, &registry_events, nullptr);
    pw_core_add_listener(client->core, &watch.core_listener, &core_events, nullptr);
    watch.initial_seq = pw_core_sync(client->core, PW_ID_CORE, 0);
}

void zulo::unwatch_devices(zulopw_client *)
{
    if (!watch.registry)
        return;
    if (watch.metadata) {
        spa_hook_remove(&watch.metadata_listener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy *>(watch.metadata));
        watch.metadata = nullptr;
    }
    spa_hook_remove(&watch.core_listener);
    spa_hook_remove(&watch.registry_listener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy *>(watch.registry));
    watch.registry = nullptr;
    watch.sinks.clear();
    watch.default_name.clear();
}

void zulo::devices_on_node(zulopw_client *, uint32_t node_id)
{
    // A rebuilt stream carries the target in its properties
    // (target_into_properties): the metadata is for moves of a live node.
    if (node_id == SPA_ID_INVALID)
        watch.target_node = SPA_ID_INVALID;
}

void zulo::target_into_properties(pw_properties *props)
{
    if (target.set)
        pw_properties_set(props, PW_KEY_TARGET_OBJECT, target.name.empty() ? nullptr : target.name.c_str());
}

void zulo::devices_client_created()
{
    target = Target{};
    watch.linked_sink = SPA_ID_INVALID;
}

namespace {

// A sink's name, asked over a connection of its own: before the start (the
// thread loop runs from then on) or while the watch has no list.
int listed(const char *name)
{
    struct Find {
        const char *name;
        bool found;
    } find{name, false};
    const int n = zulopw_list_sinks(
        [](const zulopw_sink *sink, void *data) {
            auto *f = static_cast<Find *>(data);
            f->found = f->found || strcmp(sink->name, f->name) == 0;
        },
        &find);
    return n < 0 ? n : find.found ? 0 : -ENOENT;
}

} // namespace

int zulopw_set_target(zulopw_client *client, const char *name)
{
    if (!client || !zulo::load_acquire(&client->live) || !client->loop)
        return -EINVAL;
    pw_thread_loop_lock(client->loop);
    const bool known = watch.registry && !watch.initial;
    int rc = name && known && !sink_named(name) ? -ENOENT : 0;
    if (name && !known) {
        pw_thread_loop_unlock(client->loop);
        rc = listed(name);
        pw_thread_loop_lock(client->loop);
    }
    if (rc == 0) {
        target.name = name ? name : "";
        target.set = true;
        // A live node is moved; a stream not linked yet (before the start)
        // gets it as its property, and so does a rebuilt one.
        const uint32_t node = __atomic_load_n(&client->node_id, __ATOMIC_ACQUIRE);
        if (node != SPA_ID_INVALID && watch.metadata) {
            rc = apply_target(node);
        } else if (client->stream) {
            const spa_dict_item item = SPA_DICT_ITEM_INIT(PW_KEY_TARGET_OBJECT, name);
            const spa_dict dict = SPA_DICT_INIT(&item, 1);
            rc = pw_stream_update_properties(client->stream, &dict);
        }
    }
    pw_thread_loop_unlock(client->loop);
    return rc < 0 ? rc : 0;
}
