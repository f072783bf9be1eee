// SPDX-License-Identifier: MIT
// The pull mode and the direct path's counts on the fake stream: the fill
// callback's frames reach the cycle's buffer in order for the cycle's
// demand, in the client's stride; a short or a wrong fill is padded and
// counted; no fill while stopped, lost or torn down; what timing, pending,
// stats and the other calls say under the pull mode and the direct path.
// (A real destroy and reconnections: e2e_pull.)
#include "fake_stream.h"
#include "test_audio.h"
#include "test_clock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <vector>

namespace {

using zulo::test::monotonic_ns;

// A host's fill: a byte counter across all it writes (so every byte of every
// frame is checked whatever the stride), up to `limit` frames a call when
// limit >= 0, or `answer` frames claimed whatever it wrote when set.
struct Filler {
    int32_t stride = 0;
    uint8_t next = 1;
    int32_t limit = -1;
    bool lie = false;
    int32_t answer = 0;
    std::vector<int32_t> asked;

    // The counter's next byte: 1..255, then 1 again.
    static uint8_t step(uint8_t &counter)
    {
        const uint8_t value = counter;
        counter = counter == 255 ? 1 : uint8_t(counter + 1);
        return value;
    }
    static int32_t fill(void *data, void *out, int32_t frames)
    {
        auto *self = static_cast<Filler *>(data);
        self->asked.push_back(frames);
        if (self->lie)
            return self->answer;
        const int32_t n = self->limit >= 0 && self->limit < frames ? self->limit : frames;
        auto *bytes = static_cast<uint8_t *>(out);
        for (int32_t i = 0; i < n * self->stride; i++)
            bytes[i] = step(self->next); // never 0: silence shows
        return n;
    }
    // The bytes the next `frames` frames hold, advancing a copy of the counter.
    std::vector<uint8_t> expected(uint8_t &from, int32_t frames) const
    {
        std::vector<uint8_t> bytes(size_t(frames) * size_t(stride));
        for (auto &b : bytes)
            b = step(from);
        return bytes;
    }
};

// The client's channels and sample format: its stride.
struct PullFormat {
    uint32_t channels;
    spa_audio_format format;
};

void PrintTo(const PullFormat &f, std::ostream *os)
{
    *os << f.channels << (f.format == SPA_AUDIO_FORMAT_F32_LE ? " f32" : " s16");
}

class PullCycle : public testing::TestWithParam<PullFormat> {
protected:
    void SetUp() override
    {
        filler.stride = client->format->stride;
        ASSERT_EQ(filler.stride, int32_t(GetParam().channels) * (GetParam().format == SPA_AUDIO_FORMAT_F32_LE ? 4 : 2));
        ASSERT_EQ(zulopw_set_fill_callback(client.get(), Filler::fill, &filler), 0);
        zulopw_poll_start(client.get()); // no loop: starts the record
    }
    const fake::Queued &cycle(uint64_t requested)
    {
        stream.set_requested(requested);
        client.cycle();
        return stream.queued().back();
    }
    int32_t stride() const { return filler.stride; }

    fake::Stream stream{2, 1 << 14};
    fake::Client client{stream, process_notif_callback, nullptr, GetParam().channels, 44100, GetParam().format};
    Filler filler;
};

TEST_P(PullCycle, TheFillWritesTheCyclesDemandInOrder)
{
    // The graph's quantum through a resampler (63, 65), a quantum change,
    // more than the buffer holds, and no request (the buffer's room).
    const int32_t room = int32_t((1u << 14) / uint32_t(stride()));
    const std::vector<uint64_t> requests{64, 63, 65, 256, uint64_t(room) + 100, 0};
    uint8_t from = 1;
    for (uint64_t requested : requests) {
        const int32_t frames = requested && requested < uint64_t(room) ? int32_t(requested) : room;
        const fake::Queued &q = cycle(requested);
        EXPECT_EQ(filler.asked.back(), frames) << requested;
        EXPECT_EQ(q.stride, stride());
        EXPECT_EQ(q.offset, 0u);
        ASSERT_EQ(q.size, uint32_t(frames) * uint32_t(stride())) << requested;
        EXPECT_EQ(q.bytes, filler.expected(from, frames)) << requested;
        EXPECT_TRUE(q.past_chunk_untouched);
    }
    const zulopw_stats s = client.stats();
    EXPECT_EQ(s.cycles, requests.size());
    EXPECT_EQ(s.silence_frames, 0u);
    EXPECT_EQ(s.host_short, 0u);
    EXPECT_EQ(zulopw_next_cycle_frames(client.get()), room);
}

TEST_P(PullCycle, AShortFillIsPaddedWithSilenceAndCounted)
{
    filler.limit = 40;
    uint8_t from = 1;
    const fake::Queued &q = cycle(64);
    ASSERT_EQ(q.size, 64u * uint32_t(stride()));
    const size_t cut = 40u * size_t(stride());
    EXPECT_EQ(std::vector<uint8_t>(q.bytes.begin(), q.bytes.begin() + long(cut)), filler.expected(from, 40));
    EXPECT_TRUE(audio::all_zero(std::vector<uint8_t>(q.bytes.begin() + long(cut), q.bytes.end())));
    filler.limit = 0;
    EXPECT_TRUE(audio::all_zero(cycle(64).bytes));
    zulopw_stats s = client.stats();
    EXPECT_EQ(s.frames_played, 40u);
    EXPECT_EQ(s.silence_frames, 24u + 64u);
    EXPECT_EQ(s.host_short, 2u);

    // A fill that claims more than it was asked for, or less than nothing:
    // the cycle's frames, or silence; counted, and nothing past the buffer.
    filler.lie = true;
    for (int32_t answer : {65, INT32_MAX, -1, INT32_MIN}) {
        filler.answer = answer;
        const fake::Queued &lied = cycle(64);
        EXPECT_EQ(lied.size, 64u * uint32_t(stride())) << answer;
        EXPECT_TRUE(lied.past_chunk_untouched) << answer;
    }
    s = client.stats();
    EXPECT_EQ(s.clamped, 4u);
    EXPECT_EQ(s.frames_played, 40u + 2 * 64u);
    EXPECT_EQ(s.silence_frames, 88u + 2 * 64u);
}

TEST_P(PullCycle, NoFillWhileStoppedLostPausedOrTornDown)
{
    cycle(64);
    ASSERT_EQ(filler.asked.size(), 1u);
    // Each of these makes the cycle play silence without asking the host.
    int32_t *const flags[] = {&client->stopping, &client->stream_lost};
    for (int32_t value : {1, 2}) {
        for (int32_t *flag : flags) {
            __atomic_store_n(flag, value, __ATOMIC_SEQ_CST);
            EXPECT_TRUE(audio::all_zero(cycle(64).bytes));
            __atomic_store_n(flag, 0, __ATOMIC_SEQ_CST);
        }
    }
    EXPECT_EQ(filler.asked.size(), 1u);
    ASSERT_EQ(zulopw_pause(client.get(), 1), 0);
    cycle(64);
    ASSERT_EQ(zulopw_pause(client.get(), 0), 0);
    zulopw_poll_stop(client.get());
    cycle(64);
    EXPECT_EQ(filler.asked.size(), 1u);
    zulopw_poll_start(client.get()); // a start asks again
    cycle(64);
    EXPECT_EQ(filler.asked.size(), 2u);
    EXPECT_EQ(client.stats().cycles, 8u); // silent ones included
    EXPECT_EQ(client.stats().host_short, 0u); // the host was not asked in those
}

TEST_P(PullCycle, TimingAndStatsFollowTheCycles)
{
    zulopw_timing t;
    EXPECT_EQ(zulopw_get_timing(client.get(), &t), -EAGAIN); // no cycle since the start
    EXPECT_EQ(t.pending_frames, 0);
    EXPECT_EQ(zulopw_pending_frames(client.get()), 0);
    pw_time time{};
    time.now = monotonic_ns();
    time.rate = {1, 48000};
    time.delay = 48000; // a second from the device: long enough for a slow build
    time.buffered = 10;
    time.queued = 20;
    stream.set_time(time);
    cycle(64);
    ASSERT_EQ(zulopw_get_timing(client.get(), &t), 0);
    EXPECT_EQ(t.played_frames, 64);
    EXPECT_EQ(t.pending_frames, 0);
    const int64_t heard = (t.now_ns - time.now) * 44100 / 1000000000;
    EXPECT_EQ(t.queued_frames, 64 + 20 + 10 + 44100 - heard);
    EXPECT_EQ(t.delay_ns, int64_t(t.queued_frames) * 1000000000 / 44100);
}

TEST_P(PullCycle, TheCallsWithNothingToActOnSaySo)
{
    EXPECT_EQ(zulopw_flush(client.get()), -ENOTSUP);
    EXPECT_EQ(zulopw_set_max_pending(client.get(), 100), -ENOTSUP);
    const std::string out = audio::stdout_of([&] {
        EXPECT_EQ(zulopw_get_buffer(client.get()), nullptr);
        EXPECT_EQ(zulopw_release_buffer(client.get(), int32_t(64)), -1);
        EXPECT_EQ(zulopw_get_buffer(client.get()), nullptr);
    });
    EXPECT_EQ(out, "zulopw_get_buffer: the client plays in pull mode (zulopw_set_fill_callback); its fill callback "
                   "gives the audio\n");
    // The typed calls alike, the line said already.
    EXPECT_EQ(audio::stdout_of([&] {
                  EXPECT_EQ(zulopw_write_begin(client.get()), nullptr);
                  EXPECT_EQ(zulopw_write_begin_f32(client.get()), nullptr);
                  EXPECT_EQ(zulopw_write_end(client.get(), 64), -1);
              }),
              "");
    // Set before the start only.
    EXPECT_EQ(zulopw_set_fill_callback(client.get(), nullptr, nullptr), -EBUSY);
    cycle(64);
    EXPECT_EQ(filler.asked.size(), 1u); // still the pull mode's cycle
    EXPECT_EQ(zulopw_pending_frames(client.get()), 0);
}

// Strides 2, 4, 12, and 8 and 24 of float frames.
INSTANTIATE_TEST_SUITE_P(Formats, PullCycle,
                         testing::Values(PullFormat{1, SPA_AUDIO_FORMAT_S16_LE}, PullFormat{2, SPA_AUDIO_FORMAT_S16_LE},
                                         PullFormat{6, SPA_AUDIO_FORMAT_S16_LE}, PullFormat{2, SPA_AUDIO_FORMAT_F32_LE},
                                         PullFormat{6, SPA_AUDIO_FORMAT_F32_LE}),
                         [](const testing::TestParamInfo<PullFormat> &i) {
                             return std::to_string(i.param.channels) +
                                    (i.param.format == SPA_AUDIO_FORMAT_F32_LE ? "_f32" : "_s16");
                         });

TEST(PullSetting, NullGoesBackToTheProfileAndBadInputIsRefused)
{
    fake::Stream stream{2, 4096};
    fake::Client client{stream, process_twin_cursor};
    Filler filler;
    ASSERT_EQ(zulopw_set_fill_callback(client.get(), Filler::fill, &filler), 0);
    EXPECT_NE(client->events.process, process_twin_cursor);
    ASSERT_EQ(zulopw_set_fill_callback(client.get(), Filler::fill, &filler), 0); // again: same
    ASSERT_EQ(zulopw_set_fill_callback(client.get(), nullptr, nullptr), 0);
    EXPECT_EQ(client->events.process, process_twin_cursor);
    EXPECT_EQ(client->fill, nullptr);
    EXPECT_EQ(zulopw_set_fill_callback(client.get(), nullptr, nullptr), 0);
    EXPECT_EQ(client->events.process, process_twin_cursor);
    client.cycle(); // the profile's own cycle again
    EXPECT_TRUE(filler.asked.empty());

    const std::string out = audio::stdout_of(
        [&] { EXPECT_EQ(zulopw_set_fill_callback(nullptr, Filler::fill, &filler), -EINVAL); });
    EXPECT_EQ(out, "zulopw_set_fill_callback: no client\n");
    zulopw_client destroyed{};
    EXPECT_EQ(zulopw_set_fill_callback(&destroyed, Filler::fill, &filler), -EINVAL);
}

// The direct path, without a host parked in the wait: each send is held for
// the next cycle, which plays it.
class DirectCounts : public testing::Test {
protected:
    void SetUp() override { zulopw_poll_start(client.get()); }
    void send(uint32_t frames)
    {
        ASSERT_NE(zulopw_get_sbuf_spoofed_loop(client.get(), frames), nullptr);
        ASSERT_EQ(zulopw_send_sbuf_spoofed_loop(client.get(), frames), 0);
    }
    fake::Stream stream{4, 4096};
    fake::Client client{stream, process_spoofed_loop};
};

TEST_F(DirectCounts, PendingTimingAndStatsFollowTheSendsAndCycles)
{
    send(64);
    EXPECT_EQ(zulopw_pending_frames(client.get()), 64); // held back for the next cycle
    zulopw_timing t;
    EXPECT_EQ(zulopw_get_timing(client.get(), &t), -EAGAIN);
    EXPECT_EQ(t.pending_frames, 64);
    EXPECT_EQ(t.delay_ns, 64 * int64_t(1000000000) / 44100);

    pw_time time{};
    time.now = monotonic_ns();
    time.rate = {1, 44100};
    time.delay = 44100;
    time.queued = 64; // the held buffer, queued by the cycle
    stream.set_time(time);
    const size_t before = stream.queued().size();
    client.cycle();
    ASSERT_EQ(stream.queued().size(), before + 1);
    EXPECT_EQ(stream.queued().back().size, 64u * 4u);
    ASSERT_EQ(zulopw_get_timing(client.get(), &t), 0);
    EXPECT_EQ(t.pending_frames, 0);
    EXPECT_EQ(t.played_frames, 64);
    const int64_t heard = (t.now_ns - time.now) * 44100 / 1000000000;
    EXPECT_EQ(t.queued_frames, 64 + 44100 - heard);
    zulopw_stats s = client.stats();
    EXPECT_EQ(s.cycles, 1u);
    EXPECT_EQ(s.frames_played, 64u);
    EXPECT_EQ(s.silence_frames, 0u);

    // A cycle that finds nothing held and no host: silence for its demand.
    client.cycle();
    s = client.stats();
    EXPECT_EQ(s.cycles, 2u);
    EXPECT_EQ(s.frames_played, 64u);
    EXPECT_EQ(s.silence_frames, 64u);

    // Two sends before a cycle: the second queues the first; both wait for
    // the cycle's count.
    send(32);
    send(48);
    EXPECT_EQ(zulopw_pending_frames(client.get()), 80);
    client.cycle();
    EXPECT_EQ(zulopw_pending_frames(client.get()), 0);
    EXPECT_EQ(client.stats().frames_played, 64u + 32u + 48u);
    EXPECT_EQ(zulopw_flush(client.get()), -ENOTSUP);
    EXPECT_EQ(zulopw_set_max_pending(client.get(), 100), -ENOTSUP);
}

} // namespace
