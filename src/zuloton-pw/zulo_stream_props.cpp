// SPDX-License-Identifier: MIT
// The host's stream properties: set from the configuration's "stream" object
// or in code, kept here (the configuration record's layout is fixed), and
// laid over the library's own properties when a client is created.
#include "zulo_internal.h"

#include <pipewire/properties.h>
#include <spa/debug/types.h>
#include <spa/param/audio/raw-types.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Host threads only, like the rest of the configuration; made on first use.
pw_properties *host_props;

constexpr const char *position_key = "audio.position";

// The host's properties of the live client, for the line of a stream that
// falls: written at creation, before the client's threads run.
char client_note[192];

bool is_separator(char c) { return c == ',' || c == ' ' || c == '\t' || c == '[' || c == ']'; }

// Short names only (FL, FR, ...): the lookup would also take a number as an id.
uint32_t channel_of(const char *name)
{
    if (strspn(name, "0123456789") == strlen(name))
        return SPA_ID_INVALID;
    const uint32_t id = spa_debug_type_find_type_short(spa_type_audio_channel, name);
    return id == SPA_AUDIO_CHANNEL_UNKNOWN ? SPA_ID_INVALID : id;
}

} // namespace

int zulo::parse_positions(const char *text, uint32_t (&out)[SPA_AUDIO_MAX_CHANNELS], uint32_t &count,
                          char (&bad)[32])
{
    count = 0;
    bad[0] = '\0';
    for (const char *p = text;;) {
        while (*p && is_separator(*p))
            p++;
        const size_t len = strcspn(p, ", \t[]");
        if (len == 0)
            break;
        char name[32];
        snprintf(name, sizeof name, "%.*s", int(len), p);
        p += len;
        const uint32_t id = len < sizeof name ? channel_of(name) : SPA_ID_INVALID;
        if (id == SPA_ID_INVALID) {
            snprintf(bad, sizeof bad, "'%s' is no channel", name);
            return -EINVAL;
        }
        if (count == SPA_AUDIO_MAX_CHANNELS) {
            snprintf(bad, sizeof bad, "more than %u channels", SPA_AUDIO_MAX_CHANNELS);
            return -EINVAL;
        }
        out[count++] = id;
    }
    if (count == 0) {
        snprintf(bad, sizeof bad, "no channel");
        return -EINVAL;
    }
    return 0;
}

int zulo::set_stream_property(const char *who, const char *key, const char *value)
{
    if (!key || !*key) {
        zulo::sayf("%s: a stream property needs a key; nothing set\n", who);
        return -EINVAL;
    }
    if (value && strcmp(key, position_key) == 0) {
        uint32_t positions[SPA_AUDIO_MAX_CHANNELS];
        uint32_t count;
        char bad[32];
        if (zulo::parse_positions(value, positions, count, bad) != 0) {
            zulo::sayf("%s: audio.position '%s' is not a list of channel positions such as \"FL,FR\" (%s); "
                       "nothing set\n",
                       who, value, bad);
            return -EINVAL;
        }
    }
    if (zulo::client_live()) {
        zulo::sayf("%s: a client exists; its stream keeps its properties (set '%s' before zulopw_create)\n", who,
                   key);
        return -EBUSY;
    }
    if (!host_props && !(host_props = pw_properties_new(nullptr, nullptr))) {
        zulo::sayf("%s: cannot allocate the stream properties; nothing set\n", who);
        return -ENOMEM;
    }
    pw_properties_set(host_props, key, value); // a null value removes the key
    return 0;
}

void zulo::clear_stream_properties()
{
    if (host_props)
        pw_properties_clear(host_props);
}

bool zulo::stream_positions(spa_audio_info_raw &info)
{
    const char *text = host_props ? pw_properties_get(host_props, position_key) : nullptr;
    if (!text)
        return true;
    uint32_t positions[SPA_AUDIO_MAX_CHANNELS];
    uint32_t count;
    char bad[32];
    if (zulo::parse_positions(text, positions, count, bad) != 0) {
        zulo::sayf("zulopw_create: audio.position '%s' is not a list of channel positions (%s); no client\n", text,
                   bad);
        return false;
    }
    if (count != info.channels) {
        zulo::sayf("zulopw_create: audio.position '%s' names %u channels, the client has %u; no client\n", text,
                   count, info.channels);
        return false;
    }
    memcpy(info.position, positions, count * sizeof positions[0]);
    return true;
}

void zulo::apply_stream_properties(pw_properties *props)
{
    client_note[0] = '\0';
    if (!host_props || host_props->dict.n_items == 0)
        return;
    pw_properties_update(props, &host_props->dict);
    // A session manager that refuses the stream (a media.type it cannot
    // link, a target.object that does not exist) says so only once the
    // stream runs; its line then names what the host changed.
    char all[1024];
    size_t used = size_t(snprintf(all, sizeof all, " (stream properties set by the host:"));
    const spa_dict_item *item;
    spa_dict_for_each(item, &host_props->dict)
    {
        if (used < sizeof all)
            used += size_t(snprintf(all + used, sizeof all - used, " %s=%s", item->key, item->value));
    }
    if (used + 2 <= sizeof client_note)
        snprintf(client_note, sizeof client_note, "%.*s)", int(used), all);
    else
        snprintf(client_note, sizeof client_note, "%.*s...)", int(sizeof client_note - 5), all);
}

const char *zulo::stream_properties_note() { return client_note; }

int zulo_config_set_stream_property(const char *key, const char *value)
{
    return zulo::set_stream_property(__func__, key, value);
}
