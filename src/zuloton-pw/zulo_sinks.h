// SPDX-License-Identifier: MIT
// What the registry tells of the server's sinks and its default one: shared
// by zulopw_list_sinks (a connection of its own) and the client's watch
// (its stream's connection, for events and moves).
#pragma once

#include <cstdint>
#include <string>

struct pw_properties;
struct spa_dict;
struct zulopw_client;

namespace zulo {

struct SinkInfo {
    uint32_t id = 0;
    std::string name, description;
    uint32_t channels = 0, rate = 0;
};

// True when a registry global of `type` with `props` is an audio sink;
// fills out.
bool sink_of_global(uint32_t id, const char *type, const spa_dict *props, SinkInfo &out);
// True when the global is the session manager's "default" metadata.
bool default_metadata_global(const char *type, const spa_dict *props);
// The sink's name in a "default.audio.sink" value ({"name":"..."}), or "".
std::string default_sink_name(const char *value);
// For a link global: its output and input nodes (false when not a link).
bool link_of_global(const char *type, const spa_dict *props, uint32_t &output_node, uint32_t &input_node);

// The client's watch (zulopw_target.cpp), on its thread loop: made on each
// new connection, gone with it. A stream streams or pauses (its node known):
// the host's target is set again for a rebuilt stream's node.
void watch_devices(zulopw_client *client);
void unwatch_devices(zulopw_client *client);
void devices_on_node(zulopw_client *client, uint32_t node_id);
void devices_client_created();
// A stream about to be built (thread loop) goes to the host's target.
void target_into_properties(pw_properties *props);

} // namespace zulo
