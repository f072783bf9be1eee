// SPDX-License-Identifier: MIT
// What every profile's host calls do once the stream is lost (the state the
// library's own listener sets when the stream falls to error or unconnected,
// as when the server goes away): they fail, and the first one says why.
#include "fake_stream.h"
#include "host_profiles.h"
#include "test_audio.h"

#include <gtest/gtest.h>

namespace {

constexpr int32_t fpc = 64;

using Profile = HostProfile;
const HostProfile profiles[] = {notif_callback_profile, notif_spice_profile, signal_spice_profile, twin_cursor_profile};

size_t count_of(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size())
        n++;
    return n;
}

class StreamLoss : public testing::TestWithParam<Profile> {
protected:
    StreamLoss() { __atomic_store_n(&buffer_ready, 0, __ATOMIC_SEQ_CST); }
    fake::Stream stream;
    fake::Client client{stream, GetParam().process};
};

// A position got before the loss: its send fails and lets go of the lock.
// Every get and send after it fails too; one line says why.
TEST_P(StreamLoss, HostCallsFailWithOneLine)
{
    const Profile &p = GetParam();
    void *before = p.get(client.get());
    ASSERT_NE(before, nullptr);
    __atomic_store_n(&client->stream_lost, 1, __ATOMIC_RELEASE);

    int32_t sent = 0;
    void *got[3] = {&sent, &sent, &sent};
    int32_t resent = 0;
    const std::string printed = audio::stdout_of([&] {
        sent = p.send(client.get(), fpc);
        for (void *&at : got) {
            __atomic_store_n(&buffer_ready, 0, __ATOMIC_SEQ_CST);
            at = p.get(client.get());
        }
        resent = p.send(client.get(), fpc);
    });
    EXPECT_EQ(sent, -1);
    for (void *at : got)
        EXPECT_EQ(at, nullptr);
    EXPECT_EQ(resent, -1);
    EXPECT_EQ(count_of(printed, "not streaming any more"), 1u) << printed;
    EXPECT_EQ(client->write_pos, 0) << "nothing was committed";
    ASSERT_EQ(pthread_mutex_trylock(&client->lock), 0) << "the lock is free";
    pthread_mutex_unlock(&client->lock);
}

INSTANTIATE_TEST_SUITE_P(Profiles, StreamLoss, testing::ValuesIn(profiles),
                         [](const testing::TestParamInfo<Profile> &info) { return std::string(info.param.name); });

} // namespace
