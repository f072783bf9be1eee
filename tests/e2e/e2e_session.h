// SPDX-License-Identifier: MIT
// What every end-to-end test binary shares: its own private PipeWire session
// (started once per binary, so binaries run in parallel), files next to it,
// what the library printed, and what the session's graph holds.
#pragma once

#include <zuloton-pw/zuloton-pw.h>

#include "glitch_budget.h"
#include "library_stdout.h"
#include "pw_session.h"
#include "queue_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// The session of this test binary; started before the first test.
zulo::test::PwSession &session();

// A path for a file of the running test binary (captures, scratch).
std::string file_path(const std::string &name);

// Forces the session's graph to `frames` a cycle and lets it settle.
void use_quantum(int frames);
// pw-play's glitch figures for `pattern` (the session's rate and channels)
// on this binary's session, asking for `latency_frames` a cycle.
zulo::test::GlitchFigures reference_glitches(const std::vector<int16_t> &pattern, int latency_frames);

using zulo::test::stdout_of;

// Polls pred until it holds or timeout_s passed; the last answer.
bool wait_until(const std::function<bool()> &pred, double timeout_s);

// Seconds f took.
template <typename F> double seconds_of(F &&f)
{
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

inline void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// The state of the client's stream, read with its thread loop locked.
pw_stream_state stream_state(zulopw_client *client);
bool wait_streaming(zulopw_client *client, double timeout_s = 5);

zulopw_stats stats_of(const zulopw_client *client);

// Tests start from the default configuration (and the profile they name) and
// end without a client, whatever failed in between.
class ClientTest : public testing::Test {
protected:
    void SetUp() override { zulo_config_init(nullptr); }
    void TearDown() override
    {
        watch_queue(nullptr);
        if (client_)
            zulopw_destroy(client_); // harmless when the test destroyed it already
        zulo_config_init(nullptr);
    }
    static void use_profile(const char *name) { zuloexp_profile = zuloexp_profile_by_name(name); }
    zulopw_client *create(const char *app_name)
    {
        zulopw_client *c = zulopw_create(app_name, nullptr, nullptr);
        if (c)
            client_ = c;
        watch_queue(c); // a repeat at the sink can then say whose it is (queue_verdict)
        return c;
    }

    zulopw_client *client_ = nullptr;
};

// The session's graph as pw-dump shows it.
struct Graph {
    struct Node {
        uint32_t id;
        std::map<std::string, std::string> props;
        std::vector<std::string> positions; // the channel positions of its negotiated format
    };
    struct Link {
        uint32_t output_node, input_node;
        std::string state;
    };
    std::vector<Node> nodes;
    std::vector<Link> links;

    const Node *node_where(const std::string &key, const std::string &value) const;
    const Node *node(uint32_t id) const;
    // Links from node `from` into the node named `sink_name`.
    std::vector<Link> links_into(uint32_t from, const std::string &sink_name) const;
};
Graph dump_graph();

// While it lives, libpipewire of this process looks for the server in an
// empty directory: a creation finds no server there.
class ServerOutOfReach {
public:
    ServerOutOfReach();
    ~ServerOutOfReach();
    ServerOutOfReach(const ServerOutOfReach &) = delete;
    ServerOutOfReach &operator=(const ServerOutOfReach &) = delete;

private:
    std::string dir_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

} // namespace e2e
