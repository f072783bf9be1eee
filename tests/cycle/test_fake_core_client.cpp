// SPDX-License-Identifier: MIT
// The client on the fake server (fake_core.h), beside reconnection's state
// machine: what the stream is built with (properties, the format given to
// connect, the node id), which connection errors rebuild what, reconnection
// switched off during a loss and on again, two destroys at once, and a
// direct-path host that holds a stream buffer while its stream falls or its
// connection breaks.
#include "fake_core.h"
#include "test_audio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

namespace {

class FakeCoreClient : public testing::Test {
protected:
    void TearDown() override
    {
        if (client_)
            audio::stdout_of([&] { zulopw_destroy(client_); });
        server.reset();
        zulo_config_init(nullptr);
    }
    // A notif_callback client (gets and sends that never wait), started.
    void create()
    {
        zuloexp_profile = 2;
        printed_ = audio::stdout_of([&] { client_ = zulopw_create("fake-core-client", nullptr, nullptr); });
        ASSERT_NE(client_, nullptr) << printed_;
        zulopw_start(client_);
    }
    zulopw_stats stats() const
    {
        zulopw_stats s;
        zulopw_get_stats(client_, &s);
        return s;
    }
    static const char *prop(const fake::StreamRecord &s, const char *key)
    {
        const char *value = pw_properties_get(s.props, key);
        return value ? value : "(none)";
    }
    void core_error(uint32_t id, int res)
    {
        spa_hook_list_call(&server.core().listeners, pw_core_events, error, 0, id, 0, res, "fake error");
    }

    fake::Server &server = fake::server();
    zulopw_client *client_ = nullptr;
    std::string printed_;
};

// The library's six properties, the host's laid over them, audio.position in
// the format given to connect, and the node id while the stream is there.
TEST_F(FakeCoreClient, StreamCarriesItsPropertiesFormatAndNodeId)
{
    zulo_config_init(nullptr);
    ASSERT_EQ(zulo_config_set_stream_property("media.role", "Music"), 0);
    ASSERT_EQ(zulo_config_set_stream_property("audio.position", "FL,FR"), 0);
    ASSERT_NO_FATAL_FAILURE(create());
    const fake::StreamRecord &s = server.stream();
    EXPECT_STREQ(prop(s, "media.type"), "Audio");
    EXPECT_STREQ(prop(s, "media.category"), "Playback");
    EXPECT_STREQ(prop(s, "media.role"), "Music") << "the host's, over the library's Game";
    EXPECT_STREQ(prop(s, "media.name"), "待機");
    EXPECT_STREQ(prop(s, "application.name"), "fake-core-client");
    EXPECT_STREQ(prop(s, "node.latency"), "64/44100");
    EXPECT_EQ(s.format.format, SPA_AUDIO_FORMAT_S16_LE);
    EXPECT_EQ(s.format.rate, 44100u);
    EXPECT_EQ(s.format.channels, 2u);
    EXPECT_EQ(s.format.position[0], uint32_t(SPA_AUDIO_CHANNEL_FL));
    EXPECT_EQ(s.format.position[1], uint32_t(SPA_AUDIO_CHANNEL_FR));

    EXPECT_EQ(zulopw_get_node_id(client_), SPA_ID_INVALID) << "before the stream is there";
    server.stream().set_state(PW_STREAM_STATE_PAUSED);
    EXPECT_EQ(zulopw_get_node_id(client_), server.stream().node_id);
    audio::stdout_of([&] {
        server.stream().set_state(PW_STREAM_STATE_UNCONNECTED, "removed");
        EXPECT_EQ(zulopw_get_node_id(client_), SPA_ID_INVALID);
        server.fire_timer();
    });
    ASSERT_EQ(server.streams.size(), 2u);
    EXPECT_STREQ(prop(server.stream(), "media.role"), "Music") << "the rebuilt stream keeps the host's";
    EXPECT_EQ(server.stream().format.position[1], uint32_t(SPA_AUDIO_CHANNEL_FR));
    audio::stdout_of([&] { server.stream().set_state(PW_STREAM_STATE_STREAMING); });
    EXPECT_EQ(zulopw_get_node_id(client_), server.stream().node_id) << "the rebuilt stream's node";
}

// Only the connection's own loss (EPIPE on the core) rebuilds the
// connection; an error of another object, or another error of the core's,
// rebuilds nothing; a stream's fall rebuilds the stream on the connection.
TEST_F(FakeCoreClient, OnlyALostConnectionRebuildsTheConnection)
{
    ASSERT_NO_FATAL_FAILURE(create());
    const std::string printed = audio::stdout_of([&] {
        core_error(PW_ID_CORE, -ENOENT);
        core_error(42, -EPIPE);
        EXPECT_FALSE(server.timer_armed()) << "an error that is no loss rebuilt something";
        EXPECT_EQ(stats().connected, 1u);
        server.stream().set_state(PW_STREAM_STATE_ERROR, "removed");
        server.fire_timer();
        EXPECT_EQ(server.cores.size(), 1u) << "a stream's fall keeps the connection";
        EXPECT_FALSE(server.core().disconnected);
        EXPECT_EQ(server.streams.size(), 2u);
        core_error(PW_ID_CORE, -EPIPE);
        server.fire_timer();
        EXPECT_EQ(server.cores.size(), 2u) << "a lost connection is made anew";
        EXPECT_TRUE(server.cores[0]->disconnected);
    });
    if (HasFailure())
        printf("%s", printed.c_str());
}

// Switched off during a loss, the attempts end and the client stays silent;
// switched on again, they go on at once.
TEST_F(FakeCoreClient, ReconnectionOffDuringALossThenOnAgainRebuilds)
{
    ASSERT_NO_FATAL_FAILURE(create());
    audio::stdout_of([&] {
        server.lose(server.core());
        ASSERT_EQ(zulopw_set_reconnect(client_, 0), 0);
        server.fire_timer();
        EXPECT_EQ(server.cores.size(), 1u) << "switched off: no rebuild";
        EXPECT_FALSE(server.timer_armed());
        ASSERT_EQ(zulopw_set_reconnect(client_, 1), 0);
        EXPECT_TRUE(server.timer_armed()) << "switched on again: the attempts go on";
        server.fire_timer();
        EXPECT_EQ(server.cores.size(), 2u);
        server.stream().set_state(PW_STREAM_STATE_STREAMING);
        client_->events.process(&client_->stream);
    });
    EXPECT_EQ(stats().reconnects, 1u);
}

// Two destroys at once, many times: one claims the teardown, the other
// returns; the stream and the loop are destroyed once each.
TEST_F(FakeCoreClient, TwoDestroysAtOnceTearDownOnce)
{
    for (int round = 0; round < 200; round++) {
        ASSERT_NO_FATAL_FAILURE(create());
        std::atomic<int> ready{0};
        auto destroy = [&] {
            ready++;
            while (ready < 2)
                std::this_thread::yield();
            zulopw_destroy(client_);
        };
        const std::string printed = audio::stdout_of([&] {
            std::thread a(destroy), b(destroy);
            a.join();
            b.join();
        });
        client_ = nullptr;
        EXPECT_EQ(printed.find("a teardown of this client runs already"), std::string::npos)
            << "round " << round << ": two teardowns ran at once";
        EXPECT_EQ(server.stream().destroys, 1) << "round " << round;
        EXPECT_EQ(server.loops_destroyed, 1) << "round " << round;
        server.reset();
    }
}

// A direct-path host holds a buffer of the stream while the stream falls
// and is rebuilt, or while the connection breaks and is made anew: the old
// stream (and connection) stay until the host's send, which drops the
// frames and counts them; the buffer's memory stays the stream's meanwhile.
TEST_F(FakeCoreClient, HeldDirectBufferKeepsItsStreamUntilTheSend)
{
    struct Case {
        const char *name;
        bool connection; // the connection breaks, not only the stream
    };
    for (const Case c : {Case{"stream falls", false}, Case{"connection breaks", true}}) {
        ASSERT_NO_FATAL_FAILURE(create());
        zulopw_update_process(client_, process_spoofed_loop);
        server.stream().set_state(PW_STREAM_STATE_STREAMING);
        void *p = zulopw_get_sbuf_spoofed_loop(client_, 64);
        ASSERT_NE(p, nullptr) << c.name;
        fake::StreamRecord &old = server.stream();
        const std::string printed = audio::stdout_of([&] {
            if (c.connection)
                server.lose(server.core());
            else
                old.set_state(PW_STREAM_STATE_UNCONNECTED, "removed");
            server.fire_timer();
            ASSERT_EQ(server.streams.size(), 2u) << c.name << ": rebuilt";
            EXPECT_EQ(old.destroys, 0) << c.name << ": the held buffer's stream was destroyed";
            EXPECT_FALSE(old.active) << c.name;
            EXPECT_FALSE(server.cores[0]->disconnected) << c.name << ": the held buffer's connection went";
            memset(p, 0x11, 64 * 4);
            EXPECT_EQ(zulopw_send_sbuf_spoofed_loop(client_, 64), -1) << c.name;
            EXPECT_EQ(old.destroys, 1) << c.name << ": the send lets the old stream go";
            EXPECT_EQ(server.cores[0]->disconnected, c.connection) << c.name;
            EXPECT_TRUE(server.stream().pool.queued().empty()) << c.name << ": nothing reached the new stream";
        });
        EXPECT_EQ(stats().dropped_frames, 64u) << c.name << printed;
        audio::stdout_of([&] { zulopw_destroy(client_); });
        client_ = nullptr;
        EXPECT_EQ(server.contexts, 0) << c.name;
        server.reset();
    }
}

} // namespace
