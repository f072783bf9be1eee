// SPDX-License-Identifier: MIT
// The shared library's dynamic interface: exactly the public names (those the
// headers declare ZULO_API), nothing else of ours, each of the library's
// symbol version, and a versioned SONAME.
#include "text_pattern.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::set<std::string> public_names = {
    // data objects
    "zulo_config", "zuloexp_profile", "zuloexp_profile_name", "zulo_experiment_dispatcher", "buffer_ready",
    "buffer_signal",
    // configuration and profile machinery
    "zulo_config_init", "parse_json", "zuloexp_profile_by_name", "zuloexp_name_by_profile", "zuloexp_pw",
    "zuloexp_callbacks", "zulopw_get_buffer", "zulopw_release_buffer", "zulo_config_set_profile",
    "zulo_config_set_stream_property", "zulo_set_line_handler", "zulo_set_line_coalescing", "zulopw_get_node_id",
    // client, lifecycle and building blocks
    "zulopw_create", "zulopw_start", "zulopw_stop", "zulopw_destroy", "zulopw_update_callback", "zulopw_init_buffer",
    "zulopw_init_events", "zulopw_init_stream", "zulopw_poll_start", "zulopw_poll_stop", "zulopw_destroy_buffer",
    "cb_empty", "zulopw_get_stats", "zulopw_set_reconnect", "zulo_lines_flush",
    // realtime host thread
    "zulopw_acquire_realtime", "zulopw_drop_realtime",
    // queries
    "zulopw_format_is_supported", "zulopw_format_period_fpc", "zulopw_format_period_wrt",
    "zulopw_next_cycle_frames", "zulopw_pending_frames", "zulopw_get_timing", "zulopw_pause", "zulopw_flush",
    "zulopw_set_max_pending",
    "zulopw_get_library_version",
    // The pull mode (its process callback is the library's own, not exported).
    "zulopw_set_fill_callback",
    // the host's header
    "zulopw_write_begin", "zulopw_write_begin_f32", "zulopw_write_end", "zulo_config_set_rate", "zulo_config_set_channels",
    "zulo_config_set_fpc", "zulopw_get_rate", "zulopw_get_channels", "zulopw_use_direct_path",
    // sample format
    "zulo_config_set_format", "zulopw_get_format",
    // handshake and cursor profiles
    "zulopw_get_sbuf_notif_callback", "zulopw_get_sbuf_notif_spice", "zulopw_get_sbuf_signal_spice",
    "zulopw_send_sbuf_notif_callback", "zulopw_send_sbuf_notif_spice", "zulopw_send_sbuf_signal_spice",
    "callback_notif_spice", "callback_signal_spice", "process_notif_callback", "zulopw_get_sbuf_twin_cursor",
    "zulopw_send_sbuf_twin_cursor", "process_twin_cursor", "process_audio_format",
    // direct path and stable operations
    "zulopw_get_sbuf_spoofed_loop", "zulopw_send_sbuf_spoofed_loop", "process_spoofed_loop",
    "zulopw_wait_sbuf_spoofed_loop", "zulopw_update_process",
    "zulopw_replace_buffer",
    // events, lines' kinds, drain, volume, sinks
    "zulopw_set_event_handler", "zulo_set_line_handler_with_kind", "zulopw_drain", "zulopw_set_volume",
    "zulopw_set_channel_volumes", "zulopw_set_mute", "zulopw_get_volume", "zulopw_get_mute", "zulopw_list_sinks",
    "zulopw_set_target",
    // self-tests
    "zulotest_client_concurrent", "zulotest_client_sequential", "process_sine",
};

// Collects standard output only. If the pipe can't be opened the result is empty, which then fails
// the caller's own comparison.
std::string output_of(const std::string &command)
{
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char chunk[4096];
    // fread adds no terminator, so the count goes to append; a count of 0 ends the loop.
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        out.append(chunk, n);
    // Non-fatal, so what was read is still returned when the command fails.
    EXPECT_EQ(pclose(pipe), 0) << command;
    return out;
}

// Names the linker or the runtime may define in any shared object.
bool toolchain_name(const std::string &name)
{
    // rfind at position 0 is a prefix test. A single underscore isn't enough: a mangled C++ name
    // such as _Z3foov is kept and fails the comparison.
    return name.rfind("__", 0) == 0 || name == "_init" || name == "_fini" || name == "_edata" || name == "_end";
}

// The version node of every export (src/zuloton-pw.map).
const std::string version = "ZULOTON_PW_0";

TEST(Exports, DynamicSymbolsAreExactlyThePublicNamesOfTheLibrarysVersion)
{
    std::istringstream lines(output_of("nm -D --defined-only --format=posix '" ZULO_LIBRARY_FILE "'"));
    std::set<std::string> defined;
    for (std::string line; std::getline(lines, line);) {
        const std::string symbol = line.substr(0, line.find(' '));
        const size_t at = symbol.find('@');
        const std::string name = symbol.substr(0, at);
        if (name.empty() || toolchain_name(name) || name == version)
            continue;
        defined.insert(name);
        EXPECT_EQ(at == std::string::npos ? "" : symbol.substr(at), "@@" + version) << symbol;
    }
    EXPECT_EQ(defined, public_names);
}

// The public names a header declares ZULO_API.
std::set<std::string> declared_in(const char *path)
{
    std::ifstream header(path);
    EXPECT_TRUE(header) << path;
    const zulo::test::TextPattern declaration(R"(^\s*(extern\s+)?ZULO_API\b[^(\[;]*?\b([A-Za-z_]\w*)\s*[(\[;])");
    std::set<std::string> declared;
    for (std::string line; std::getline(header, line);) {
        if (const std::vector<std::string> m = declaration.search(line); !m.empty())
            declared.insert(m[2]);
    }
    return declared;
}

// The two headers declare each public name ZULO_API, once, and no other; the
// host's header only names with the library's prefixes, no data object.
TEST(Exports, HeadersDeclareThePublicNames)
{
    const std::set<std::string> full = declared_in(ZULO_PUBLIC_HEADER);
    const std::set<std::string> host = declared_in(ZULO_HOST_HEADER);
    std::set<std::string> both = full;
    both.insert(host.begin(), host.end());
    EXPECT_EQ(both, public_names);
    for (const std::string &name : host) {
        EXPECT_EQ(full.count(name), 0u) << name << " is declared in both headers";
        EXPECT_TRUE(name.rfind("zulopw_", 0) == 0 || name.rfind("zulo_", 0) == 0) << name;
    }
}

TEST(Exports, SonameCarriesTheMajorVersion)
{
    const std::string dynamic = output_of("readelf -d '" ZULO_LIBRARY_FILE "'");
    // The closing bracket makes the match exact: a soname ending in .so.0.1 would fail.
    EXPECT_NE(dynamic.find("Library soname: [libzuloton-pw.so.0]"), std::string::npos) << dynamic;
}

} // namespace
