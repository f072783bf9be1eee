// SPDX-License-Identifier: MIT
// The profile table, its registration and the name lookups.
#include "zulo_internal.h"

#include <cstring>

namespace {
// Fills the dispatcher rows that zulopw_create picks by profile id, and translates between ids and
// names. The load-time constructor runs both fillers after resolve_objects and before the
// configuration is read. Get and send functions are stored under one pointer type, so each must be
// cast back to its real signature before a call.
template <typename F> zuloexp_op op(F f) { return reinterpret_cast<zuloexp_op>(f); }
} // namespace

void zuloexp_pw(void)
{
    zuloexp_entry *t = zulo::objects.dispatcher;
    t[0].get_sbuf = op(zulopw_update_process);
    t[0].send_sbuf = op(zulopw_replace_buffer);
    t[2].get_sbuf = op(zulopw_get_sbuf_notif_callback);
    t[2].send_sbuf = op(zulopw_send_sbuf_notif_callback);
    t[3].get_sbuf = op(zulopw_get_sbuf_notif_spice);
    t[3].send_sbuf = op(zulopw_send_sbuf_notif_spice);
    t[4].get_sbuf = op(zulopw_get_sbuf_signal_spice);
    t[4].send_sbuf = op(zulopw_send_sbuf_signal_spice);
    t[5].get_sbuf = op(zulopw_get_sbuf_twin_cursor);
    t[5].send_sbuf = op(zulopw_send_sbuf_twin_cursor);
    // zulopw_create installs this row callback only when the host passes none.
    t[3].callback = callback_notif_spice;
    t[4].callback = callback_signal_spice;
}

// A row left without a process callback, such as 6, is refused by zulopw_create.
void zuloexp_callbacks(void)
{
    zuloexp_entry *t = zulo::objects.dispatcher;
    t[1].process = process_audio_format;
    t[2].process = process_notif_callback;
    t[3].process = process_notif_callback;
    t[4].process = process_notif_callback;
    t[5].process = process_twin_cursor;
    t[7].process = process_sine;
}

// An unknown or null name yields the current profile, so the assignment in parse_json then changes
// nothing.
uint32_t zuloexp_profile_by_name(const char *name)
{
    for (uint32_t id = 0; name && id < 6; id++)
        if (strcmp(name, zulo::objects.profile_name[id]) == 0)
            return id;
    zulo::sayf("Invalid profile '%s'\n", name ? name : "(null)");
    return *zulo::objects.profile;
}

const char *zuloexp_name_by_profile(uint32_t id)
{
    // The range test comes first, so an id such as 8 never indexes the table.
    if (id > 7 || !zulo::objects.profile_name[id])
        return "invalid";
    return zulo::objects.profile_name[id];
}
