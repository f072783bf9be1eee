// SPDX-License-Identifier: MIT
// The host header's own calls: the configuration's setters, the client's
// format queries and the direct path's switch.
#include "zulo_internal.h"

#include <cerrno>

namespace {

// Sets one field of the next client's configuration within [low, high].
int set_config(const char *who, int32_t &field, int32_t value, int32_t low, int32_t high)
{
    if (value < low || value > high) {
        zulo::sayf("%s: %d is outside %d..%d; it stays %d\n", who, value, low, high, field);
        return -EINVAL;
    }
    // A live client copied its configuration at creation.
    if (zulo::client_live()) {
        zulo::sayf("%s: a client exists; it stays %d (set it before zulopw_create)\n", who, field);
        return -EBUSY;
    }
    field = value;
    return 0;
}

} // namespace

int zulo_config_set_rate(int32_t rate)
{
    return set_config("zulo_config_set_rate", (*zulo::objects.config)->rate, rate, 1, 768000);
}

int zulo_config_set_channels(int32_t channels)
{
    return set_config("zulo_config_set_channels", (*zulo::objects.config)->channels, channels, 1, 64);
}

int zulo_config_set_fpc(int32_t fpc)
{
    return set_config("zulo_config_set_fpc", (*zulo::objects.config)->fpc, fpc, 1, 8192);
}

int32_t zulopw_get_rate(const zulopw_client *client)
{
    if (!client) {
        zulo::say("zulopw_get_rate: no client");
        return 0;
    }
    return client->format ? int32_t(client->format->info.rate) : 0; // destroyed: no format
}

int32_t zulopw_get_channels(const zulopw_client *client)
{
    if (!client) {
        zulo::say("zulopw_get_channels: no client");
        return 0;
    }
    return client->format ? int32_t(client->format->info.channels) : 0;
}

int zulopw_use_direct_path(zulopw_client *client)
{
    if (!client) {
        zulo::say("zulopw_use_direct_path: no client");
        return -EINVAL;
    }
    if (!client->format)
        return -EINVAL; // destroyed
    zulopw_update_process(client, process_spoofed_loop);
    return 0;
}
