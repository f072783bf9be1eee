// SPDX-License-Identifier: MIT
// The client on a real server: it streams into the null sink with the
// properties it was built with, stops and starts again, goes away, and
// refuses what it cannot build.
#include "e2e_session.h"

#include <cerrno>

#include <gmock/gmock.h>
#include <pipewire/keys.h>

using e2e::seconds_of;
using e2e::stats_of;
using e2e::stdout_of;

namespace {

// A hang check, not a measure of speed.
constexpr double kPromptly = 2.0;

using ClientE2e = e2e::ClientTest;

// Reads under the thread loop's lock and copies the value before unlocking, since the pointer
// belongs to the stream's properties. A key that is not set gives "(unset)", so a comparison fails
// with a readable value and no string is built from null.
std::string property(zulopw_client *c, const char *key)
{
    pw_thread_loop_lock(c->loop);
    const char *value = pw_properties_get(pw_stream_get_properties(c->stream), key);
    std::string s = value ? value : "(unset)";
    pw_thread_loop_unlock(c->loop);
    return s;
}

// Takes the loop's lock as property() does. Ask only once the stream is connected: before that it
// has no node id to give.
uint32_t node_id(zulopw_client *c)
{
    pw_thread_loop_lock(c->loop);
    const uint32_t id = pw_stream_get_node_id(c->stream);
    pw_thread_loop_unlock(c->loop);
    return id;
}

TEST_F(ClientE2e, StreamsIntoTheNullSinkWithItsProperties)
{
    zulopw_client *c = create("zulo-e2e-client");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(zulopw_start(c), 0);
    ASSERT_TRUE(e2e::wait_streaming(c)) << "state " << pw_stream_state_as_string(e2e::stream_state(c));

    const std::pair<const char *, const char *> expected[] = {
        {PW_KEY_MEDIA_TYPE, "Audio"},
        {PW_KEY_MEDIA_CATEGORY, "Playback"},
        {PW_KEY_MEDIA_ROLE, "Game"},
        {PW_KEY_MEDIA_NAME, "待機"},
        {PW_KEY_APP_NAME, "zulo-e2e-client"},
        {PW_KEY_NODE_LATENCY, "64/44100"},
    };
    for (const auto &[key, value] : expected)
        EXPECT_EQ(property(c, key), value) << key;

    // Linked by the session manager into the sink, one link per channel.
    const uint32_t id = node_id(c);
    // Kept outside the lambda so that a timeout can report the links of the last poll.
    std::vector<e2e::Graph::Link> links;
    EXPECT_TRUE(e2e::wait_until(
        [&] {
            // Dumped anew on each poll, as the links appear and turn active on their own time. The
            // size is tested first, which keeps links[0] and links[1] within bounds.
            links = e2e::dump_graph().links_into(id, zulo::test::PwSession::kSinkName);
            return links.size() == 2 && links[0].state == "active" && links[1].state == "active";
        },
        5))
        << links.size() << " links from node " << id << " into " << zulo::test::PwSession::kSinkName;

    // The streaming state alone does not show that the process callback runs; the cycle count
    // does.
    EXPECT_TRUE(e2e::wait_until([&] { return stats_of(c).cycles > 0; }, 2)) << "no cycle ran";
    zulopw_destroy(c);
}

TEST_F(ClientE2e, StopsStartsAgainAndGoesAwayPromptly)
{
    zulopw_client *c = create("zulo-e2e-client");
    ASSERT_NE(c, nullptr);
    zulopw_start(c);
    ASSERT_TRUE(e2e::wait_streaming(c));
    // Cycles must be running first, or the unchanged count after the stop would prove nothing.
    ASSERT_TRUE(e2e::wait_until([&] { return stats_of(c).cycles > 0; }, 2));

    EXPECT_LT(seconds_of([&] { EXPECT_EQ(zulopw_stop(c), 0); }), kPromptly);
    // Read after zulopw_stop has returned, so a single later callback breaks the equality below.
    const uint64_t stopped_at = stats_of(c).cycles;
    e2e::sleep_s(0.3); // some 200 graph cycles
    EXPECT_EQ(stats_of(c).cycles, stopped_at) << "a process callback ran while the client was stopped";

    EXPECT_LT(seconds_of([&] { EXPECT_EQ(zulopw_start(c), 0); }), kPromptly);
    EXPECT_TRUE(e2e::wait_until([&] { return stats_of(c).cycles > stopped_at; }, 2)) << "no cycle after the restart";
    EXPECT_EQ(e2e::stream_state(c), PW_STREAM_STATE_STREAMING);

    EXPECT_LT(seconds_of([&] { EXPECT_EQ(zulopw_destroy(c), 0); }), kPromptly);
    // Polled, because the server may drop the node a moment after the client has let go of it.
    EXPECT_TRUE(e2e::wait_until([] { return !e2e::dump_graph().node_where("node.name", "zulo-stream"); }, 2))
        << "the stream's node outlived zulopw_destroy";
}

TEST_F(ClientE2e, OneClientAtATimeAndAnotherAfterDestroy)
{
    zulopw_client *c = create("zulo-e2e-first");
    ASSERT_NE(c, nullptr);
    zulopw_start(c);
    // Starts as a non-null pointer, so the null check below shows what zulopw_create returned and
    // not the initial value.
    zulopw_client *second = c;
    const std::string out = stdout_of([&] { second = zulopw_create("zulo-e2e-second", nullptr, nullptr); });
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(out, "zulopw_create: a client exists already; destroy it first\n");
    EXPECT_TRUE(e2e::wait_streaming(c)) << "the live client suffered from the refused creation";
    // Its stream keeps the profile it was built with: no other is chosen meanwhile.
    int chosen = 0;
    EXPECT_THAT(stdout_of([&] { chosen = zulo_config_set_profile("twin_cursor"); }),
                testing::HasSubstr("zulo_config_set_profile: a client exists; the profile stays notif_spice (set "
                                   "it before zulopw_create)\n"));
    EXPECT_EQ(chosen, -EBUSY);
    // The refused call must leave the number alone too: 3 is notif_spice, as the creation line in
    // the next test prints it.
    EXPECT_EQ(zuloexp_profile, 3u);
    zulopw_destroy(c);
    EXPECT_EQ(zulo_config_set_profile("notif_spice"), 0) << "a destroyed client holds no profile";

    zulopw_client *again = create("zulo-e2e-again");
    ASSERT_NE(again, nullptr);
    zulopw_start(again);
    EXPECT_TRUE(e2e::wait_streaming(again));
    EXPECT_EQ(property(again, PW_KEY_APP_NAME), "zulo-e2e-again");
    zulopw_destroy(again);
}

TEST_F(ClientE2e, CreationWithoutAServerRefusesWithItsLine)
{
    zulopw_client *c = nullptr;
    std::string out;
    double took;
    {
        // The block bounds the outage: the server is out of reach only while this object lives,
        // and the later create() needs it back.
        e2e::ServerOutOfReach away;
        took = seconds_of([&] { out = stdout_of([&] { c = zulopw_create("zulo-e2e-alone", nullptr, nullptr); }); });
    }
    EXPECT_EQ(c, nullptr);
    EXPECT_LT(took, kPromptly);
    // MatchesRegex has to match the whole output, so a further line would fail here; only the
    // reason after the last colon is left open.
    EXPECT_THAT(out, testing::MatchesRegex("Experimental API enabled\\. Initializing profile '3' \\(notif_spice\\)\n"
                                           "zulopw_init_stream: cannot connect to the PipeWire server: [^\n]+\n"));

    // Nothing of the refusal stays in the way of the next client.
    c = create("zulo-e2e-after");
    ASSERT_NE(c, nullptr);
    zulopw_start(c);
    EXPECT_TRUE(e2e::wait_streaming(c));
    zulopw_destroy(c);
}

} // namespace
