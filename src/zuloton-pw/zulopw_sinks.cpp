// SPDX-License-Identifier: MIT
// zulopw_list_sinks: a connection of its own, on the calling thread (a main
// loop that runs until the server has told every global and the default
// metadata's properties, or the time is up), so it works with or without a
// client. And the reading of the registry's globals that the client's watch
// shares.
#include "zulo_internal.h"
#include "zulo_sinks.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/utils/json.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Zero stands for "not told": a missing key gives it, and so does text that does not begin with a
// number. "48000" gives 48000.
uint32_t number_of(const spa_dict *props, const char *key)
{
    const char *v = spa_dict_lookup(props, key);
    return v ? uint32_t(strtoul(v, nullptr, 10)) : 0;
}

// What the callbacks gather for one call of zulopw_list_sinks, on whose stack it lives. They run
// only inside that call's pw_main_loop_run, on the same thread, so no field needs a lock.
struct Listing {
    pw_main_loop *loop = nullptr;
    pw_core *core = nullptr;
    pw_registry *registry = nullptr;
    spa_hook core_listener{}, registry_listener{}, metadata_listener{};
    pw_metadata *metadata = nullptr;
    std::vector<zulo::SinkInfo> sinks;
    std::string default_name;
    // The sync whose answer is awaited; on_done ignores an answer with another number.
    int pending_seq = -1;
    int rounds = 0; // the globals, then the metadata's properties
    int error = 0;
};

// The properties are read within the callback: sink_of_global copies what is kept into the
// SinkInfo. A global that is no sink is checked for being the default metadata, and only the first
// such one is bound.
void on_global(void *data, uint32_t id, uint32_t, const char *type, uint32_t, const spa_dict *props)
{
    auto *l = static_cast<Listing *>(data);
    zulo::SinkInfo sink;
    if (zulo::sink_of_global(id, type, props, sink)) {
        l->sinks.push_back(sink);
    } else if (!l->metadata && zulo::default_metadata_global(type, props)) {
        l->metadata = static_cast<pw_metadata *>(
            pw_registry_bind(l->registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
        if (l->metadata) {
            // Static because the listener keeps a pointer to the table, not a copy of it.
            static const pw_metadata_events events = [] {
                pw_metadata_events e{};
                e.version = PW_VERSION_METADATA_EVENTS;
                e.property = [](void *d, uint32_t subject, const char *key, const char *, const char *value) {
                    // The metadata holds properties about many subjects; the server-wide default
                    // sits on the core's id. A null value, sent when the key is removed, empties
                    // the name again.
                    if (subject == PW_ID_CORE && key && strcmp(key, "default.audio.sink") == 0)
                        static_cast<Listing *>(d)->default_name = zulo::default_sink_name(value);
                    return 0;
                };
                return e;
            }();
            pw_metadata_add_listener(l->metadata, &l->metadata_listener, &events, l);
        }
    }
}

// The server answers in order, so the first answer comes after the globals known at the sync. A
// bind made while they arrived precedes the second sync, and its properties precede the second
// answer: rounds goes 0 to 1 and syncs again, then 1 to 2 and quits.
void on_done(void *data, uint32_t id, int seq)
{
    auto *l = static_cast<Listing *>(data);
    if (id != PW_ID_CORE || seq != l->pending_seq)
        return;
    if (++l->rounds < 2)
        l->pending_seq = pw_core_sync(l->core, PW_ID_CORE, 0); // the metadata's properties come by then
    else
        pw_main_loop_quit(l->loop);
}

// An error on another object, such as the bound metadata, does not end the listing. One on the
// core does, and the stored value is never 0, since 0 means no error to the caller.
void on_error(void *data, uint32_t id, int, int res, const char *)
{
    auto *l = static_cast<Listing *>(data);
    if (id == PW_ID_CORE) {
        l->error = res < 0 ? res : -EPIPE;
        pw_main_loop_quit(l->loop);
    }
}

} // namespace

// Writes `out` only when it returns true, so a caller may go on to test the same global for
// another kind.
bool zulo::sink_of_global(uint32_t id, const char *type, const spa_dict *props, SinkInfo &out)
{
    if (!type || !props || strcmp(type, PW_TYPE_INTERFACE_Node) != 0)
        return false;
    const char *media_class = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
    if (!media_class || strcmp(media_class, "Audio/Sink") != 0)
        return false;
    const char *name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
    const char *description = spa_dict_lookup(props, PW_KEY_NODE_DESCRIPTION);
    out.id = id;
    out.name = name ? name : "";
    out.description = description ? description : out.name;
    out.channels = number_of(props, PW_KEY_AUDIO_CHANNELS);
    out.rate = number_of(props, PW_KEY_AUDIO_RATE);
    return true;
}

bool zulo::default_metadata_global(const char *type, const spa_dict *props)
{
    if (!type || !props || strcmp(type, PW_TYPE_INTERFACE_Metadata) != 0)
        return false;
    const char *name = spa_dict_lookup(props, PW_KEY_METADATA_NAME);
    return name && strcmp(name, "default") == 0;
}

// The value is a JSON object: {"name":"speakers"} gives "speakers". Null, text that is no object,
// an object without the key, or a name that does not fit the buffer all give an empty string.
std::string zulo::default_sink_name(const char *value)
{
    if (!value)
        return {};
    spa_json it[2];
    spa_json_init(&it[0], value, strlen(value));
    if (spa_json_enter_object(&it[0], &it[1]) <= 0)
        return {};
    char key[64];
    while (spa_json_get_string(&it[1], key, sizeof key) > 0) {
        char name[512];
        if (strcmp(key, "name") == 0)
            return spa_json_get_string(&it[1], name, sizeof name) > 0 ? name : "";
        // Another key's value is stepped over, or the next turn would read that value as a key.
        const char *skip;
        if (spa_json_next(&it[1], &skip) <= 0)
            break;
    }
    return {};
}

// Both node ids come as decimal text, and neither output is written unless both are there.
bool zulo::link_of_global(const char *type, const spa_dict *props, uint32_t &output_node, uint32_t &input_node)
{
    if (!type || !props || strcmp(type, PW_TYPE_INTERFACE_Link) != 0)
        return false;
    const char *out = spa_dict_lookup(props, PW_KEY_LINK_OUTPUT_NODE);
    const char *in = spa_dict_lookup(props, PW_KEY_LINK_INPUT_NODE);
    if (!out || !in)
        return false;
    output_node = uint32_t(strtoul(out, nullptr, 10));
    input_node = uint32_t(strtoul(in, nullptr, 10));
    return true;
}

// Returns the number of sinks, 0 if there are none, or a negative errno, in which case `each` was
// not called at all. The strings handed to `each` belong to the local list and end with this call.
int zulopw_list_sinks(void (*each)(const zulopw_sink *sink, void *data), void *data)
{
    if (!each)
        return -EINVAL;
    pw_init(nullptr, nullptr);
    Listing l;
    l.loop = pw_main_loop_new(nullptr);
    if (!l.loop)
        return -errno;
    pw_context *context = pw_context_new(pw_main_loop_get_loop(l.loop), nullptr, 0);
    int rc = context ? 0 : -errno;
    if (context)
        l.core = pw_context_connect(context, nullptr, 0);
    // Without the fallback an errno of 0 would make rc 0, and a failed connection would pass for
    // an empty list.
    if (context && !l.core)
        rc = errno ? -errno : -ECONNREFUSED;
    spa_source *timer = nullptr;
    bool timed_out = false;
    if (l.core) {
        static const pw_core_events core_events = [] {
            pw_core_events e{};
            e.version = PW_VERSION_CORE_EVENTS;
            e.done = on_done;
            e.error = on_error;
            return e;
        }();
        static const pw_registry_events registry_events = [] {
            pw_registry_events e{};
            e.version = PW_VERSION_REGISTRY_EVENTS;
            e.global = on_global;
            return e;
        }();
        pw_core_add_listener(l.core, &l.core_listener, &core_events, &l);
        l.registry = pw_core_get_registry(l.core, PW_VERSION_REGISTRY, 0);
        if (l.registry)
            pw_registry_add_listener(l.registry, &l.registry_listener, &registry_events, &l);
        // Sent after the registry request, so that its answer follows the globals.
        l.pending_seq = pw_core_sync(l.core, PW_ID_CORE, 0);
        // The timer holds a pointer to this local, so the timer is destroyed before the block
        // ends.
        struct Quit {
            pw_main_loop *loop;
            bool *timed_out;
        } quit{l.loop, &timed_out};
        timer = pw_loop_add_timer(
            pw_main_loop_get_loop(l.loop),
            [](void *q, uint64_t) {
                *static_cast<Quit *>(q)->timed_out = true;
                pw_main_loop_quit(static_cast<Quit *>(q)->loop);
            },
            &quit);
        // Split into whole seconds and nanoseconds: 2500 ms would be 2 s and 500000000 ns.
        timespec wait{ZULOPW_WAIT_TIMEOUT_MS / 1000, (ZULOPW_WAIT_TIMEOUT_MS % 1000) * 1000000L};
        if (timer)
            pw_loop_update_timer(pw_main_loop_get_loop(l.loop), timer, &wait, nullptr, false);
        pw_main_loop_run(l.loop);
        if (timer)
            pw_loop_destroy_source(pw_main_loop_get_loop(l.loop), timer);
        // The loop ends by on_done, on_error or the timer. A connection error outranks the
        // timeout, and either one discards the sinks gathered so far.
        rc = l.error ? l.error : timed_out ? -ETIMEDOUT : 0;
        // Each hook lives in `l` and is unlinked before its proxy goes; the proxies go before the
        // connection that carries them, then the context, and last the loop it runs on.
        if (l.metadata) {
            spa_hook_remove(&l.metadata_listener);
            pw_proxy_destroy(reinterpret_cast<pw_proxy *>(l.metadata));
        }
        if (l.registry) {
            spa_hook_remove(&l.registry_listener);
            pw_proxy_destroy(reinterpret_cast<pw_proxy *>(l.registry));
        }
        spa_hook_remove(&l.core_listener);
        pw_core_disconnect(l.core);
    }
    if (context)
        pw_context_destroy(context);
    pw_main_loop_destroy(l.loop);
    if (rc < 0)
        return rc;
    // The connection is closed by now, so a slow `each` holds up nothing on the server's side.
    for (const zulo::SinkInfo &s : l.sinks) {
        const zulopw_sink sink{s.id, s.name.c_str(), s.description.c_str(), s.channels, s.rate,
                               s.name == l.default_name ? 1 : 0};
        each(&sink, data);
    }
    return int(l.sinks.size());
}
