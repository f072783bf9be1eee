// SPDX-License-Identifier: MIT
// The host side of the profiles that the cycle tests drive: get and send,
// the notify callback the profile installs, and its process callback.
#pragma once

#include <zuloton-pw/zuloton-pw.h>

#include <gtest/gtest.h>

#include <string>

struct HostProfile {
    const char *name;
    void *(*get)(zulopw_client *);
    int32_t (*send)(zulopw_client *, int32_t);
    void (*callback)(void *); // null: none
    void (*process)(void *);
};

inline const HostProfile notif_callback_profile{"notif_callback", zulopw_get_sbuf_notif_callback,
                                                zulopw_send_sbuf_notif_callback, nullptr, process_notif_callback};
inline const HostProfile notif_spice_profile{"notif_spice", zulopw_get_sbuf_notif_spice, zulopw_send_sbuf_notif_spice,
                                             callback_notif_spice, process_notif_callback};
inline const HostProfile signal_spice_profile{"signal_spice", zulopw_get_sbuf_signal_spice,
                                              zulopw_send_sbuf_signal_spice, callback_signal_spice,
                                              process_notif_callback};
inline const HostProfile twin_cursor_profile{"twin_cursor", zulopw_get_sbuf_twin_cursor, zulopw_send_sbuf_twin_cursor,
                                             nullptr, process_twin_cursor};

inline const HostProfile lock_step_profiles[] = {notif_spice_profile, signal_spice_profile};
inline const HostProfile handshake_profiles[] = {notif_callback_profile, notif_spice_profile, signal_spice_profile};
// One handshake profile and twin_cursor: the two ways a client counts what is pending.
inline const HostProfile counting_profiles[] = {notif_callback_profile, twin_cursor_profile};

inline void PrintTo(const HostProfile &p, std::ostream *os) { *os << p.name; }
inline std::string profile_name(const testing::TestParamInfo<HostProfile> &info) { return info.param.name; }
