// SPDX-License-Identifier: MIT
// Misuse that would otherwise go unseen, each told once per client: transfer
// calls on a client that was never started, and a profile id written while a
// client lives.
#include "zulo_internal.h"

namespace {

constexpr int32_t told_unstarted = 1;
constexpr int32_t told_profile = 2;

// True for the first caller that sets the bit.
bool first_to_tell(zulopw_client *client, int32_t bit)
{
    return (__atomic_fetch_or(&client->misuse_reported, bit, __ATOMIC_RELAXED) & bit) == 0;
}

bool is_live(const zulopw_client *client)
{
    return client && __atomic_load_n(&client->live, __ATOMIC_RELAXED) && client->profile_id != 0;
}

// A release may hold the client's lock (a handshake position is open), so
// its line is deferred; a get's is printed at once.
template <typename... A> void tell(zulopw_client *client, bool holds_lock, const char *format, A... args)
{
    if (holds_lock)
        zulo::defer_printf(zulo::Lane::client_lock, client, format, args...);
    else
        zulo::sayf(format, args...);
}

} // namespace

void zulo::note_unstarted_call(const zulopw_client *client, const char *who)
{
    if (!is_live(client) || zulo::load_acquire(&client->started))
        return;
    // No cycle runs before the first start, so the line goes out at once
    // even when the caller holds the client's lock.
    if (first_to_tell(const_cast<zulopw_client *>(client), told_unstarted))
        zulo::sayf("%s: the client was never started; nothing plays until zulopw_start\n", who);
}

uint32_t zulo::dispatch_profile(zulopw_client *client, const char *who, bool holds_lock)
{
    const uint32_t active = *zulo::objects.profile;
    // Row 0's operations (a new process callback, a new sample buffer) work on
    // any client; any other row would speak another protocol than the one its
    // stream's callbacks were built for.
    if (active == 0 || !is_live(client) || active == client->profile_id)
        return active;
    if (first_to_tell(client, told_profile))
        tell(client, holds_lock,
             "%s: zuloexp_profile was set to %u (%s) while the client lives; the client keeps its profile %u (%s)\n",
             who, active, zuloexp_name_by_profile(active), client->profile_id,
             zuloexp_name_by_profile(client->profile_id));
    return client->profile_id;
}
