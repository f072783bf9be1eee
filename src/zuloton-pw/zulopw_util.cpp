// SPDX-License-Identifier: MIT
// Format and period queries: from the client's format record, or from the
// configuration when no client is given; the depth always from the latter.
#include "zulo_internal.h"

#include <cmath>

namespace {

struct Reference {
    bool valid;
    int32_t rate, channels, fpc;
    uint32_t format; // SPA_AUDIO_FORMAT_*
};

Reference reference(const zulopw_client *client)
{
    if (!client)
        return {true, (*zulo::objects.config)->rate, (*zulo::objects.config)->channels, (*zulo::objects.config)->fpc, zulo::configured_format()};
    if (!client->format) // destroyed: its format record is gone
        return {false, 0, 0, 0, 0};
    const zulopw_format &f = *client->format;
    return {true, int32_t(f.info.rate), int32_t(f.info.channels), f.fpc, f.info.format};
}

// A float client plays 32-bit samples whatever the configuration's depth
// says; the depth argument cannot tell float from integer, and 32-bit float
// is the only 32-bit format the library plays.
int32_t reference_depth(const Reference &ref)
{
    return ref.format == SPA_AUDIO_FORMAT_F32_LE ? 32 : (*zulo::objects.config)->depth;
}

} // namespace

int32_t zulopw_format_is_supported(int32_t rate, int32_t channels, int32_t depth, const zulopw_client *client)
{
    const Reference ref = reference(client);
    if (!ref.valid)
        return -1;
    return rate == ref.rate && channels == ref.channels && depth == reference_depth(ref) ? 0 : -1;
}

int32_t zulopw_format_period_fpc(const zulopw_client *client)
{
    return reference(client).fpc;
}

int64_t zulopw_format_period_wrt(const zulopw_client *client)
{
    const Reference ref = reference(client);
    if (!ref.valid || ref.rate <= 0)
        return 0; // no period without a rate
    return int64_t(ceil(double(ref.fpc) * 10000000.0 / double(ref.rate)));
}

const char *zulopw_get_library_version(void) { return ZULOTON_PW_VERSION; }
