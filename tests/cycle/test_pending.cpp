// SPDX-License-Identifier: MIT
// zulopw_pending_frames on the fake stream: the reserve a self-paced host
// reads rises by each release and falls by each cycle's demand, under the
// handshake profiles and twin_cursor alike; the clients that keep no count
// say so.
#include "fake_stream.h"
#include "host_profiles.h"
#include "test_audio.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

class PendingFrames : public testing::TestWithParam<HostProfile> {
protected:
    void release(uint32_t frames)
    {
        void *at = GetParam().get(client.get());
        ASSERT_NE(at, nullptr);
        audio::write_frames(at, 0, frames);
        ASSERT_EQ(GetParam().send(client.get(), int32_t(frames)), 0);
    }
    void cycle(uint64_t requested)
    {
        stream.set_requested(requested);
        EXPECT_EQ(audio::stdout_of([&] { client.cycle(); }), "");
    }

    fake::Stream stream{2, 1 << 16};
    fake::Client client{stream, GetParam().process};
};

TEST_P(PendingFrames, RisesByEachReleaseAndFallsByEachCycle)
{
    zulopw_poll_start(client.get()); // no loop: only resets the cursors
    // twin_cursor's reader starts one period behind the writer (the ring's
    // last period plays first); the handshake profiles start empty.
    const int32_t start = zulopw_pending_frames(client.get());
    EXPECT_EQ(start, GetParam().process == process_twin_cursor ? client->format->fpc : 0);

    release(300);
    EXPECT_EQ(zulopw_pending_frames(client.get()), start + 300);
    cycle(64);
    EXPECT_EQ(zulopw_pending_frames(client.get()), start + 236);
    release(20);
    cycle(59); // a resampled cycle of a 48000 Hz graph
    EXPECT_EQ(zulopw_pending_frames(client.get()), start + 197);
    cycle(uint64_t(start) + 197); // the rest, twin_cursor's first period included
    EXPECT_EQ(zulopw_pending_frames(client.get()), 0);
}

INSTANTIATE_TEST_SUITE_P(Profiles, PendingFrames, testing::ValuesIn(counting_profiles), profile_name);

TEST(PendingFramesRefused, ClientsWithoutACount)
{
    fake::Stream stream;
    {
        fake::Client looped(stream, process_audio_format);
        EXPECT_EQ(zulopw_pending_frames(looped.get()), -1) << "audio_format's loop keeps no count";
        fake::Client direct(stream, process_notif_callback);
        zulopw_update_process(direct.get(), process_sine);
        EXPECT_EQ(zulopw_pending_frames(direct.get()), -1) << "a replaced process callback keeps none";
    }
    fake::Client gone(stream, process_notif_callback);
    zulopw_destroy_buffer(gone.get());
    EXPECT_EQ(zulopw_pending_frames(gone.get()), -1);
    EXPECT_EQ(audio::stdout_of([] { EXPECT_EQ(zulopw_pending_frames(nullptr), -1); }),
              "zulopw_pending_frames: no client\n");
}

struct CapCase {
    uint32_t channels;
    int32_t cap;
    int32_t pending_after; // of 3000 frames released
};

// The cap counts frames; in bytes it is computed where it cannot wrap: a cap
// of 2^30 stereo frames (2^32 bytes) or 2^28 of 8 channels holds more than
// the allocation, so nothing is dropped, and never less than the demand.
TEST(PendingCap, CapsUpToInt32MaxNeverWrap)
{
    const CapCase cases[] = {
        {2, 1000, 1000},          {2, 3000, 3000},           {2, 1 << 28, 3000}, {2, 1 << 30, 3000},
        {2, (1 << 30) + 16, 3000}, {2, INT32_MAX, 3000},      {8, 1000, 1000},    {8, 1 << 28, 3000},
        {8, (1 << 28) + 16, 3000}, {8, (1 << 29) + 1, 3000}, {8, INT32_MAX, 3000},
    };
    for (const CapCase &c : cases) {
        fake::Stream stream{2, 1 << 16};
        fake::Client client{stream, process_notif_callback, nullptr, c.channels};
        ASSERT_EQ(zulopw_set_max_pending(client.get(), c.cap), 0);
        void *at = zulopw_get_sbuf_notif_callback(client.get());
        ASSERT_NE(at, nullptr);
        ASSERT_EQ(zulopw_send_sbuf_notif_callback(client.get(), 3000), 0);
        EXPECT_EQ(zulopw_pending_frames(client.get()), c.pending_after)
            << c.channels << " channels, cap " << c.cap;
    }
}

} // namespace
