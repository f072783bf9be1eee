// SPDX-License-Identifier: MIT
// A write position between its get and its send, while another call comes
// in: a destroy from another thread (which must free nothing the host still
// writes to, and still end in bounded time), and a start from the host's own
// thread (after which the new block, not the dropped one, plays).
#include "bounded_call.h"
#include "fake_stream.h"
#include "host_profiles.h"
#include "test_audio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace std::chrono_literals;
using testing::HasSubstr;

namespace {

constexpr uint32_t fpc = 64;

using Profile = HostProfile;
const HostProfile &twin_cursor = twin_cursor_profile;

struct DestroyCase {
    Profile profile;
    std::chrono::milliseconds host_sleeps; // between the get and the write
};

class DestroyWhileAnotherThreadWrites : public testing::TestWithParam<DestroyCase> {
protected:
    DestroyWhileAnotherThreadWrites() { __atomic_store_n(&buffer_ready, 0, __ATOMIC_SEQ_CST); }
    fake::Stream stream;
    fake::Client client{stream, GetParam().profile.process};
};

// The host's thread gets a position, sleeps, writes the whole write room
// there and sends; the destroy comes 20 ms after the get. Sanitizer builds
// see any write into freed memory. A send within ZULOPW_WAIT_TIMEOUT_MS is
// waited for; a later one finds the buffers still there, and frees them.
TEST_P(DestroyWhileAnotherThreadWrites, NothingIsFreedUnderTheHost)
{
    const DestroyCase &c = GetParam();
    const bool late = c.host_sleeps > std::chrono::milliseconds(ZULOPW_WAIT_TIMEOUT_MS);
    std::promise<void> got;
    std::atomic<bool> sent{false};
    std::string printed = audio::stdout_of([&] {
        auto host = std::async(std::launch::async, [&] {
            auto *at = static_cast<uint8_t *>(c.profile.get(client.get()));
            const uint32_t room = ZULOPW_ROOM_BYTES(client.get());
            got.set_value();
            std::this_thread::sleep_for(c.host_sleeps);
            if (!at)
                return std::make_pair(false, 0);
            memset(at, 0x22, room);
            const int32_t result = c.profile.send(client.get(), int32_t(fpc));
            sent = true;
            return std::make_pair(at != nullptr, result);
        });
        got.get_future().wait();
        std::this_thread::sleep_for(20ms);

        auto destroy = std::async(std::launch::async, [&] { zulopw_destroy_buffer(client.get()); });
        bounded::ready_within(destroy, std::chrono::milliseconds(ZULOPW_WAIT_TIMEOUT_MS) + 1s,
                              "zulopw_destroy_buffer beside another thread's open position");
        EXPECT_EQ(sent.load(), !late) << "destroy waits for a send in time, not for a late one";
        bounded::ready_within(host, std::chrono::duration_cast<std::chrono::milliseconds>(c.host_sleeps + 2s),
                              "the host's send after the destroy");
        const auto [had_position, result] = host.get();
        EXPECT_TRUE(had_position);
        EXPECT_EQ(result, -1) << "the block of a destroyed client is dropped";
    });
    if (late) {
        EXPECT_THAT(printed, HasSubstr("write position is still open after"));
        EXPECT_THAT(printed, HasSubstr("destroyed meanwhile"));
    } else {
        EXPECT_THAT(printed, HasSubstr("being destroyed; the block is dropped"));
    }
    // Either way the buffers are gone now, and a second destroy does nothing.
    EXPECT_EQ(client->sbuf, nullptr);
    EXPECT_EQ(client->format, nullptr);
    EXPECT_EQ(client->get_open, 0);
    EXPECT_EQ(audio::stdout_of([&] { zulopw_destroy_buffer(client.get()); }), "");
}

std::vector<DestroyCase> destroy_cases()
{
    std::vector<DestroyCase> cases;
    for (const Profile &p : handshake_profiles)
        cases.push_back({p, 100ms});
    cases.push_back({twin_cursor, 100ms});
    cases.push_back({handshake_profiles[0], std::chrono::milliseconds(ZULOPW_WAIT_TIMEOUT_MS) + 500ms});
    cases.push_back({twin_cursor, std::chrono::milliseconds(ZULOPW_WAIT_TIMEOUT_MS) + 500ms});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, DestroyWhileAnotherThreadWrites, testing::ValuesIn(destroy_cases()),
                         [](const testing::TestParamInfo<DestroyCase> &info) {
                             return std::string(info.param.profile.name) + "_sends_after_" +
                                    std::to_string(info.param.host_sleeps.count()) + "ms";
                         });

class StartBetweenOwnGetAndSend : public testing::TestWithParam<Profile> {
protected:
    StartBetweenOwnGetAndSend() { stream.set_requested(fpc); }

    void *get()
    {
        __atomic_store_n(&buffer_ready, 0, __ATOMIC_SEQ_CST); // as if a cycle had answered
        return GetParam().get(client.get());
    }

    fake::Stream stream;
    fake::Client client{stream, GetParam().process};
};

// A block is pending, the host gets the next position, starts the client
// (which drops what is pending), writes a new block and sends it: the cycle
// plays the new block, never the dropped one.
TEST_P(StartBetweenOwnGetAndSend, TheNewBlockPlays)
{
    void *at = get();
    ASSERT_NE(at, nullptr);
    audio::write_frames(at, 0, fpc);
    ASSERT_EQ(GetParam().send(client.get(), int32_t(fpc)), 0);

    at = get();
    ASSERT_NE(at, nullptr);
    zulopw_poll_start(client.get()); // no loop: resets the cursors only
    audio::write_frames(at, 1000, fpc);
    ASSERT_EQ(GetParam().send(client.get(), int32_t(fpc)), 0);

    client.cycle();
    ASSERT_FALSE(stream.queued().empty());
    EXPECT_EQ(audio::frame_numbers(stream.queued()[0].bytes), audio::run(1000, fpc));
    EXPECT_EQ(client->write_pos, 0) << "nothing else is pending";
}

INSTANTIATE_TEST_SUITE_P(Handshake, StartBetweenOwnGetAndSend, testing::ValuesIn(handshake_profiles), profile_name);

} // namespace
