// SPDX-License-Identifier: MIT
// The sample format of the next client: set from the configuration's
// "/audio/format" or in code, kept here (the configuration record's layout
// is fixed). A client keeps its own in its format record (info.format, with
// the stride that goes with it); every transfer reads only those two.
#include "zulo_internal.h"

#include <cerrno>
#include <cstring>

namespace {

// zulopw_misuse.cpp's bits are 1 and 2, the pull mode's 8.
constexpr int32_t told_other_format = 16;

// Host threads only, like the rest of the configuration.
uint32_t next_format = SPA_AUDIO_FORMAT_S16_LE;

struct Named {
    const char *name;
    uint32_t spa;
    zulopw_sample_format sample;
};
constexpr Named formats[] = {
    {"s16", SPA_AUDIO_FORMAT_S16_LE, ZULOPW_SAMPLE_S16LE},
    {"f32", SPA_AUDIO_FORMAT_F32_LE, ZULOPW_SAMPLE_F32LE},
};

const Named *by_name(const char *name)
{
    for (const Named &f : formats)
        if (name && strcmp(name, f.name) == 0)
            return &f;
    return nullptr;
}

const Named &by_spa(uint32_t spa) { return spa == SPA_AUDIO_FORMAT_F32_LE ? formats[1] : formats[0]; }

} // namespace

uint32_t zulo::configured_format() { return next_format; }

void zulo::reset_sample_format() { next_format = SPA_AUDIO_FORMAT_S16_LE; }

const char *zulo::format_name(uint32_t spa_format) { return by_spa(spa_format).name; }

int zulo::set_sample_format(const char *who, const char *name)
{
    const Named *f = by_name(name);
    if (!f) {
        zulo::sayf("%s: unknown sample format '%s' (\"s16\" or \"f32\"); the format stays %s\n", who,
                   name ? name : "(null)", format_name(next_format));
        return -EINVAL;
    }
    if (zulo::client_live()) {
        zulo::sayf("%s: a client exists; its stream keeps its format %s (set it before zulopw_create)\n", who,
                   format_name(next_format));
        return -EBUSY;
    }
    next_format = f->spa;
    return 0;
}

bool zulo::refuse_other_format(zulopw_client *client, const char *who, uint32_t wants)
{
    if (!client)
        return false;
    uint32_t plays = 0;
    {
        // Inside, a destroy on another thread frees no format record under us.
        zulo::WaitGuard guard(client);
        if (guard.destroying() || !client->format)
            return false; // the get itself answers for a client that is going
        plays = client->format->info.format;
    }
    if (by_spa(plays).spa == by_spa(wants).spa)
        return false;
    if ((__atomic_fetch_or(&client->misuse_reported, told_other_format, __ATOMIC_RELAXED) & told_other_format) == 0)
        zulo::sayf("%s: the client plays %s frames; write them through %s\n", who, format_name(plays),
                   by_spa(plays).spa == SPA_AUDIO_FORMAT_F32_LE ? "zulopw_write_begin_f32" : "zulopw_write_begin");
    return true;
}

int zulo_config_set_format(const char *name) { return zulo::set_sample_format(__func__, name); }

zulopw_sample_format zulopw_get_format(const zulopw_client *client)
{
    if (!client)
        return by_spa(next_format).sample;
    const zulopw_format *format = client->format;
    return format ? by_spa(format->info.format).sample : ZULOPW_SAMPLE_NONE;
}
