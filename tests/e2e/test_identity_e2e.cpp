// SPDX-License-Identifier: MIT
// How the desktop sees a client: stream properties from the configuration
// file and from code arrive on the node as set (read back with pw-dump), a
// target.object makes another sink hear the audio, audio.position positions
// the format's channels, zulopw_get_node_id names the node and follows a
// reconnection. And the library's voice: lines go to the host's handler,
// misuse is named once, a property the session refuses is named.
#include "e2e_session.h"
#include "paced_host.h"

#include "channel_match.h"
#include "wav.h"

#include <cerrno>
#include <fstream>
#include <mutex>

using e2e::stats_of;
using e2e::stdout_of;

namespace {

constexpr const char *kSecondSink = "zulo-second-sink";
constexpr int kChannels = zulo::test::PwSession::kChannels;

// Each documented property, and an unknown key (passed on as given); one
// value for the configuration file, another for code.
struct PropertyCase {
    const char *key, *in_file, *in_code;
};
const PropertyCase property_cases[] = {
    {"media.name", "Level 3", "Title screen"},
    {"media.role", "Music", "Movie"},
    {"node.name", "zulo-e2e-from-file", "zulo-e2e-from-code"},
    {"node.description", "Zuloton from a file", "Zuloton from code"},
    {"application.name", "Zulo File Player", "Zulo Code Player"},
    {"target.object", kSecondSink, kSecondSink},
    {"audio.position", "FL,FR", "[ FL FR ]"},
    {"zulo.made-up", "as given", "also as given"},
};

class Identity : public e2e::ClientTest {
protected:
    static void SetUpTestSuite()
    {
        if (!second_sink_made_) {
            e2e::session().add_sink(kSecondSink);
            second_sink_made_ = true;
        }
        e2e::session().set_graph(zulo::test::PwSession::kRate, 1024); // correctness, not timing
    }

    // The node of the started client, as pw-dump shows it once linked into
    // the second sink (target.object).
    e2e::Graph::Node linked_node(zulopw_client *c)
    {
        e2e::Graph graph;
        uint32_t id = SPA_ID_INVALID;
        e2e::wait_until(
            [&] {
                id = zulopw_get_node_id(c);
                graph = e2e::dump_graph();
                return id != SPA_ID_INVALID && graph.links_into(id, kSecondSink).size() == size_t(kChannels) &&
                       graph.node(id) && !graph.node(id)->positions.empty();
            },
            5);
        const e2e::Graph::Node *node = graph.node(id);
        EXPECT_NE(node, nullptr) << "no node " << id << " in pw-dump";
        EXPECT_EQ(graph.links_into(id, kSecondSink).size(), size_t(kChannels)) << "not linked into " << kSecondSink;
        return node ? *node : e2e::Graph::Node{};
    }

    static void expect_properties(const e2e::Graph::Node &node, bool from_file, int rate = 44100)
    {
        for (const PropertyCase &pc : property_cases) {
            const auto it = node.props.find(pc.key);
            EXPECT_EQ(it == node.props.end() ? "(unset)" : it->second, from_file ? pc.in_file : pc.in_code)
                << pc.key;
        }
        // Left to the library's own.
        EXPECT_EQ(node.props.at("media.category"), "Playback");
        EXPECT_EQ(node.props.at("node.latency"), "64/" + std::to_string(rate));
        EXPECT_EQ(node.positions, (std::vector<std::string>{"FL", "FR"}));
    }

    static bool second_sink_made_;
};
bool Identity::second_sink_made_ = false;

// The graphs the target's audio is checked on: the client's own rate forced
// with a long quantum, and a desktop's 48000 Hz negotiated graph with a
// client of that rate (neither resamples, so every sample is checked).
struct GraphCase {
    const char *name;
    int rate, quantum; // forced; 0: negotiated
    int client_rate;
};
const GraphCase graph_cases[] = {{"44100_1024", 44100, 1024, 44100}, {"48000_negotiated", 0, 0, 48000}};

class IdentityOnGraph : public Identity, public testing::WithParamInterface<GraphCase> {
protected:
    void TearDown() override
    {
        Identity::TearDown();
        e2e::session().set_graph(zulo::test::PwSession::kRate, 1024, 48000);
    }
};

// From the file: the node carries them, and the second sink hears the
// pattern, each channel's samples once and in order.
TEST_P(IdentityOnGraph, FromTheFileTheNodeCarriesThemAndTheTargetHears)
{
    const GraphCase &g = GetParam();
    e2e::session().set_graph(g.rate, g.quantum, 48000);
    e2e::sleep_s(0.2);
    std::string json = "{\"stream\": {";
    for (const PropertyCase &pc : property_cases)
        json += std::string(&pc == property_cases ? "" : ", ") + "\"" + pc.key + "\": \"" + pc.in_file + "\"";
    const std::string path = e2e::file_path("identity.json");
    std::ofstream(path) << json << "}}\n";
    zulo_config_init(path.c_str());
    zulo_config->rate = g.client_rate;

    zulopw_client *c = create("zulo-e2e-identity");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(zulopw_get_node_id(c), SPA_ID_INVALID) << "the server knows no node before the start";
    const std::string wav = e2e::file_path(std::string("identity-second-sink-") + g.name + ".wav");
    e2e::session().capture_start(wav, g.client_rate, kSecondSink);
    zulopw_start(c);
    expect_properties(linked_node(c), true, g.client_rate);

    const auto pattern = zulo::test::make_pattern(size_t(g.client_rate), kChannels, 25);
    const e2e::HostRun run = e2e::play(c, e2e::Pacing::LockStep, pattern);
    e2e::wait_until([&] { return stats_of(c).frames_played >= run.committed; }, 3);
    e2e::sleep_s(0.25);
    e2e::session().capture_stop();
    zulopw_destroy(c);

    const zulo::test::Wav captured = zulo::test::read_wav(wav);
    const zulo::test::CaptureMatch m = zulo::test::match_channels(pattern, captured.samples, captured.channels);
    printf("[identity] %s: the second sink heard %zu of %zu frames, %s\n", g.name, m.matched(), pattern.size() / 2,
           m.glitches().text().c_str());
    EXPECT_TRUE(m.found()) << m.summary();
    EXPECT_EQ(m.repeated(), 0u) << m.summary() << e2e::queue_verdict(pattern, captured.channels);
    EXPECT_EQ(m.altered(), 0u) << m.summary();
}

INSTANTIATE_TEST_SUITE_P(Graphs, IdentityOnGraph, testing::ValuesIn(graph_cases),
                         [](const testing::TestParamInfo<GraphCase> &info) { return std::string(info.param.name); });

// In code: the same, with other values; a live client keeps what it has;
// zulo_config_init forgets them.
TEST_F(Identity, InCodeTheNodeCarriesThemUntilTheConfigurationIsReset)
{
    for (const PropertyCase &pc : property_cases)
        ASSERT_EQ(zulo_config_set_stream_property(pc.key, pc.in_code), 0) << pc.key;
    zulopw_client *c = create("zulo-e2e-identity");
    ASSERT_NE(c, nullptr);
    // Refused while the client exists, and said so. Before the start: an
    // idle started client's own lines would land in the capture.
    int result = 0;
    EXPECT_EQ(stdout_of([&] { result = zulo_config_set_stream_property("media.role", "Game"); }),
              "zulo_config_set_stream_property: a client exists; its stream keeps its properties (set "
              "'media.role' before zulopw_create)\n");
    EXPECT_EQ(result, -EBUSY);
    zulopw_start(c);
    expect_properties(linked_node(c), false);
    zulopw_destroy(c);

    zulo_config_init(nullptr);
    c = create("zulo-e2e-identity");
    ASSERT_NE(c, nullptr);
    zulopw_start(c);
    ASSERT_TRUE(e2e::wait_streaming(c));
    const e2e::Graph graph = e2e::dump_graph();
    const e2e::Graph::Node *node = graph.node(zulopw_get_node_id(c));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->props.at("media.role"), "Game");
    EXPECT_EQ(node->props.at("media.name"), "待機");
    EXPECT_EQ(node->props.count("zulo.made-up"), 0u);
    EXPECT_EQ(node->positions, (std::vector<std::string>{"UNK", "UNK"})) << "no position of the host's";
}

// A session manager that refuses the stream does so once it runs: the line
// of its fall names what the host set.
TEST_F(Identity, ARefusedPropertyIsNamedWhenTheStreamFalls)
{
    ASSERT_EQ(zulo_config_set_stream_property("media.type", "Video"), 0);
    zulopw_client *c = create("zulo-e2e-identity");
    ASSERT_NE(c, nullptr);
    zulopw_set_reconnect(c, 0); // the fall stays final: no rebuilt stream brings a node of its own
    const std::string out = stdout_of([&] {
        zulopw_start(c);
        e2e::wait_until([&] { return __atomic_load_n(&c->stream_lost, __ATOMIC_ACQUIRE) != 0; }, 5);
    });
    EXPECT_NE(out.find("zuloton: stream error: "), std::string::npos) << out;
    EXPECT_NE(out.find(" (stream properties set by the host: media.type=Video)\n"), std::string::npos) << out;
    EXPECT_EQ(zulopw_get_node_id(c), SPA_ID_INVALID);
}

// The library's lines go to the handler, none to standard output, and back.
TEST_F(Identity, AnIdleClientsLinesGoToTheHandler)
{
    struct Lines {
        std::mutex lock;
        std::vector<std::string> taken;
        static void handler(const char *line, void *data)
        {
            auto *self = static_cast<Lines *>(data);
            std::lock_guard<std::mutex> hold(self->lock);
            self->taken.emplace_back(line);
        }
    } lines;
    use_profile("notif_callback");
    zulopw_client *c = nullptr;
    const std::string out = stdout_of([&] {
        ASSERT_EQ(zulo_set_line_handler(Lines::handler, &lines), 0);
        c = create("zulo-e2e-identity");
        ASSERT_NE(c, nullptr);
        zulopw_start(c);
        e2e::wait_until([&] { return stats_of(c).overruns >= 20; }, 5); // nothing written: a line each cycle
        zulopw_stop(c);
        zulo_lines_flush(2000);
        ASSERT_EQ(zulo_set_line_handler(nullptr, nullptr), 0);
    });
    EXPECT_EQ(out, "");
    std::lock_guard<std::mutex> hold(lines.lock);
    ASSERT_GE(lines.taken.size(), 21u);
    EXPECT_EQ(lines.taken[0], "Experimental API enabled. Initializing profile '2' (notif_callback)");
    for (size_t i = 1; i < lines.taken.size(); i++)
        EXPECT_EQ(lines.taken[i], "BUFFER OVERRUN") << i;
    EXPECT_EQ(lines.taken.size() - 1, stats_of(c).overruns);
    EXPECT_NE(stdout_of([&] { zulopw_start(c); e2e::wait_until([&] { return stats_of(c).overruns > 25; }, 2); }).find("BUFFER OVERRUN\n"),
              std::string::npos)
        << "without a handler the lines are on standard output again";
}

// Misuse said once: transfer calls before the start; a profile written
// while the client lives (the client keeps its own; row 0's operations
// still reach it).
TEST_F(Identity, MisuseIsNamedOnce)
{
    use_profile("notif_callback");
    zulopw_client *c = create("zulo-e2e-identity");
    ASSERT_NE(c, nullptr);
    const std::string unstarted = stdout_of([&] {
        for (int i = 0; i < 3; i++) {
            ASSERT_NE(zulopw_get_buffer(c), nullptr);
            EXPECT_EQ(zulopw_release_buffer(c, int32_t(64)), 0);
        }
    });
    EXPECT_EQ(unstarted, "zulopw_get_buffer: the client was never started; nothing plays until zulopw_start\n");

    zulopw_start(c);
    zuloexp_profile = zuloexp_profile_by_name("twin_cursor");
    const std::string switched = stdout_of([&] {
        for (int i = 0; i < 3; i++) {
            ASSERT_NE(zulopw_get_buffer(c), nullptr);
            EXPECT_EQ(zulopw_release_buffer(c, int32_t(64)), 0);
        }
    });
    EXPECT_EQ(switched, "zulopw_get_buffer: zuloexp_profile was set to 5 (twin_cursor) while the client lives; the "
                        "client keeps its profile 2 (notif_callback)\n");

    zuloexp_profile = 0; // stable: its operations work on any client, without a line
    EXPECT_EQ(stdout_of([&] { zulopw_get_buffer(c, &process_audio_format); }), "");
    EXPECT_EQ(c->events.process, &process_audio_format);
    zulopw_get_buffer(c, &process_notif_callback);
    zuloexp_profile = zuloexp_profile_by_name("notif_callback");
}

// The node's id follows the rebuilt stream to the new server, which gets
// the same properties.
TEST_F(Identity, NodeIdFollowsAReconnection)
{
    ASSERT_EQ(zulo_config_set_stream_property("node.name", "zulo-e2e-reconnecting"), 0);
    ASSERT_EQ(zulo_config_set_stream_property("media.role", "Music"), 0);
    zulopw_client *c = create("zulo-e2e-identity");
    ASSERT_NE(c, nullptr);
    zulopw_start(c);
    ASSERT_TRUE(e2e::wait_streaming(c));
    const uint32_t first = zulopw_get_node_id(c);
    const e2e::Graph before = e2e::dump_graph();
    ASSERT_NE(before.node_where("node.name", "zulo-e2e-reconnecting"), nullptr);
    EXPECT_EQ(before.node_where("node.name", "zulo-e2e-reconnecting")->id, first);

    e2e::session().kill_server();
    EXPECT_TRUE(e2e::wait_until([&] { return zulopw_get_node_id(c) == SPA_ID_INVALID; }, 5));
    e2e::session().restart_server();
    second_sink_made_ = false; // the new server has only the default sink
    EXPECT_TRUE(e2e::wait_until([&] { return zulopw_get_node_id(c) != SPA_ID_INVALID; }, 10));
    const e2e::Graph after = e2e::dump_graph();
    const e2e::Graph::Node *node = after.node_where("node.name", "zulo-e2e-reconnecting");
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->id, zulopw_get_node_id(c));
    EXPECT_EQ(node->props.at("media.role"), "Music");
    printf("[identity] node %u before the server's restart, %u after\n", first, node->id);
}

} // namespace
