// SPDX-License-Identifier: MIT
// Float clients on the fake stream: four bytes a sample, so a stereo frame
// of eight. Each profile's take (the cycle rule in frames of the float
// stride, for a table of channel counts), the lock-step turn, the cap and
// the pending-audio lines, whose figures keep their meaning in frames.
#include "fake_stream.h"
#include "host_profiles.h"
#include "test_audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t fpc = 64;

// Sample c of frame n: a float of its own, exact, below full scale and with
// bits that 16 bits cannot hold (steps of 2^-26).
float sample(uint32_t n, uint32_t c) { return float((n + 1) * 64 + c) / float(1 << 26); }

void write_floats(void *at, uint32_t first, uint32_t frames, uint32_t channels)
{
    auto *out = static_cast<float *>(at);
    for (uint32_t i = 0; i < frames; i++)
        for (uint32_t c = 0; c < channels; c++)
            out[i * channels + c] = sample(first + i, c);
}

// The frame numbers of a chunk's floats: -1 for silence, -2 for a frame
// that was never written whole.
std::vector<int64_t> numbers_of(const std::vector<uint8_t> &bytes, uint32_t channels)
{
    const size_t stride = channels * sizeof(float);
    std::vector<int64_t> numbers(bytes.size() / stride);
    for (size_t i = 0; i < numbers.size(); i++) {
        std::vector<float> f(channels);
        memcpy(f.data(), bytes.data() + i * stride, stride);
        const int64_t n = int64_t(f[0] * float(1 << 26)) / 64 - 1;
        bool whole = n >= 0;
        for (uint32_t c = 0; whole && c < channels; c++)
            whole = f[c] == sample(uint32_t(n), c);
        bool silent = true;
        for (float v : f)
            silent = silent && v == 0.0f;
        numbers[i] = silent ? -1 : whole ? n : -2;
    }
    return numbers;
}

struct TakeCase {
    HostProfile profile;
    uint32_t channels;
};

void PrintTo(const TakeCase &c, std::ostream *os) { *os << c.profile.name << "/" << c.channels; }

class FloatTake : public testing::TestWithParam<TakeCase> {
protected:
    uint32_t channels() const { return GetParam().channels; }
    uint32_t stride() const { return channels() * 4; }
    // One host block through the profile's get and send.
    void release(uint32_t frames)
    {
        void *at = GetParam().profile.get(client.get());
        ASSERT_NE(at, nullptr);
        write_floats(at, next, frames, channels());
        next += frames;
        ASSERT_EQ(GetParam().profile.send(client.get(), int32_t(frames)), 0);
    }
    // One cycle of maxsize bytes and `requested` frames: its chunk's frames.
    std::vector<int64_t> cycle(uint32_t maxsize, uint32_t requested)
    {
        stream.forget_queued();
        stream.set_maxsize(maxsize);
        stream.set_requested(requested);
        audio::stdout_of([&] { client.cycle(); });
        EXPECT_EQ(stream.queued().size(), 1u);
        if (stream.queued().empty())
            return {};
        const fake::Queued &q = stream.queued()[0];
        EXPECT_EQ(q.stride, int32_t(stride()));
        EXPECT_EQ(q.size % stride(), 0u);
        EXPECT_TRUE(q.past_chunk_untouched);
        return numbers_of(q.bytes, channels());
    }

    fake::Stream stream{2, 8192};
    fake::Client client{stream, GetParam().profile.process, nullptr, GetParam().channels, 44100,
                        SPA_AUDIO_FORMAT_F32_LE};
    uint32_t next = 0;
};

// The take of a cycle: maxsize in whole float frames, reduced to
// `requested`; the rest stays pending and plays next, in order; releases
// and the counters count frames.
TEST_P(FloatTake, CyclesTakeWholeFloatFramesInOrder)
{
    ASSERT_EQ(client->format->stride, int32_t(stride()));
    const bool ring = GetParam().profile.process == process_twin_cursor;
    if (ring) // the reader starts a period before the wrap point: one period of silence first
        EXPECT_EQ(cycle(fpc * stride(), 0), std::vector<int64_t>(fpc, -1));
    release(100);
    release(50);
    EXPECT_EQ(zulopw_pending_frames(client.get()), 150);
    EXPECT_EQ(cycle(64 * stride() + 3, 0), audio::run(0, 64)) << "maxsize, not a multiple of the stride";
    EXPECT_EQ(cycle(8192, 20), audio::run(64, 20)) << "requested";
    EXPECT_EQ(zulopw_pending_frames(client.get()), 66);
    if (ring) {
        EXPECT_EQ(cycle(8192, 66), audio::run(84, 66));
    } else {
        EXPECT_EQ(cycle(8192, 100), audio::run(84, 66)) << "what is pending, not more";
    }
    EXPECT_EQ(zulopw_pending_frames(client.get()), 0);
    EXPECT_EQ(client.stats().frames_played, 150u + (ring ? fpc : 0)) << "the ring's period of silence counts too";
}

std::vector<TakeCase> take_cases()
{
    std::vector<TakeCase> cases;
    for (const HostProfile &p : {notif_callback_profile, twin_cursor_profile})
        for (uint32_t channels : {1u, 2u, 3u, 6u, 8u})
            cases.push_back({p, channels});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Channels, FloatTake, testing::ValuesIn(take_cases()),
                         [](const testing::TestParamInfo<TakeCase> &info) {
                             return std::string(info.param.profile.name) + "_" +
                                    std::to_string(info.param.channels) + "ch";
                         });

// audio_format reads the allocation onward in whole float frames.
TEST(FloatAudioFormat, ReadsOnInWholeFloatFrames)
{
    fake::Stream stream{2, 8192};
    fake::Client client{stream, process_audio_format, nullptr, 2, 44100, SPA_AUDIO_FORMAT_F32_LE};
    const uint32_t stride = 8, frames = client->alloc_size / stride;
    write_floats(client->sbuf, 0, frames, 2);
    ASSERT_EQ(ZULOPW_LOOP_BYTES(client.get()), client->alloc_size);
    const uint32_t first = uint32_t(client->read_pos) / stride;
    EXPECT_EQ(frames - first, fpc + 44100) << "fpc and one second of float frames before the loop's end";
    for (int i = 0; i < 3; i++) {
        stream.forget_queued();
        stream.set_requested(1000);
        audio::stdout_of([&] { client.cycle(); });
        ASSERT_EQ(stream.queued().size(), 1u);
        EXPECT_EQ(stream.queued()[0].stride, 8);
        EXPECT_EQ(numbers_of(stream.queued()[0].bytes, 2), audio::run(first + uint32_t(i) * 1000, 1000));
    }
}

// The cap counts float frames: the newest stay, in order.
TEST(FloatCap, DropsTheOldestFloatFrames)
{
    for (const HostProfile &p : counting_profiles) {
        SCOPED_TRACE(p.name);
        fake::Stream stream{2, 8192};
        fake::Client client{stream, p.process, nullptr, 2, 44100, SPA_AUDIO_FORMAT_F32_LE};
        const bool ring = p.process == process_twin_cursor;
        const uint32_t lead = ring ? fpc : 0; // twin_cursor's reader is a period behind
        ASSERT_EQ(zulopw_set_max_pending(client.get(), 200), 0);
        void *at = p.get(client.get());
        ASSERT_NE(at, nullptr);
        write_floats(at, 0, 300 - lead, 2);
        ASSERT_EQ(p.send(client.get(), int32_t(300 - lead)), 0);
        EXPECT_EQ(zulopw_pending_frames(client.get()), 200);
        EXPECT_EQ(client.stats().capped_frames, 100u);
        stream.set_requested(200);
        audio::stdout_of([&] { client.cycle(); });
        ASSERT_EQ(stream.queued().size(), 1u);
        const std::vector<int64_t> played = numbers_of(stream.queued()[0].bytes, 2);
        // The newest 200 of the 300 pending (the ring's period of silence first).
        EXPECT_EQ(played, audio::run(300 - lead - 200, 200));
    }
}

// The pending-audio lines' figures mean frames: a stereo float client warns
// at the same frame counts as a 16-bit one (PENDING_WARN_BYTES / 4 frames).
TEST(FloatLines, FiguresKeepTheirMeaningInFrames)
{
    for (const uint32_t pending : {uint32_t(PENDING_WARN_BYTES / 4), uint32_t(PENDING_WARN_BYTES / 4 + 1)}) {
        fake::Stream stream{2, 16384};
        fake::Client client{stream, process_notif_callback, nullptr, 2, 44100, SPA_AUDIO_FORMAT_F32_LE};
        void *at = zulopw_get_sbuf_notif_callback(client.get());
        ASSERT_NE(at, nullptr);
        write_floats(at, 0, pending, 2);
        std::string sent = audio::stdout_of([&] { zulopw_send_sbuf_notif_callback(client.get(), int32_t(pending)); });
        EXPECT_EQ(sent, "") << "far below the handoff figure";
        stream.set_requested(fpc);
        const std::string printed = audio::stdout_of([&] { client.cycle(); });
        EXPECT_EQ(printed, pending > PENDING_WARN_BYTES / 4 ? "BUFFER UNDERRUN\n" : "") << pending << " frames";
    }
    // The handoff line: past HANDOFF_WARN_BYTES / 4 frames, as for 16-bit.
    for (const uint32_t pending : {uint32_t(HANDOFF_WARN_BYTES / 4), uint32_t(HANDOFF_WARN_BYTES / 4 + 1)}) {
        fake::Stream stream{2, 8192};
        fake::Client client{stream, process_notif_callback, nullptr, 2, 44100, SPA_AUDIO_FORMAT_F32_LE};
        ASSERT_NE(zulopw_get_sbuf_notif_callback(client.get()), nullptr);
        const std::string printed =
            audio::stdout_of([&] { zulopw_send_sbuf_notif_callback(client.get(), int32_t(pending)); });
        EXPECT_EQ(printed.find("EXTREME BUFFER UNDERRUN DETECTED") != std::string::npos,
                  pending > HANDOFF_WARN_BYTES / 4)
            << pending << " frames: " << printed;
    }
}

// The lock-step turn with float frames: a host thread writes fpc frames a
// get (or what the next cycle needs), the realtime side cycles at the
// graph's pace; every cycle after the first plays full, in order, and the
// pending audio stays within a turn.
struct TurnCase {
    HostProfile profile;
    std::vector<uint32_t> requested; // repeated cycle by cycle
    bool query;
    const char *name;
};

void PrintTo(const TurnCase &c, std::ostream *os) { *os << c.profile.name << "/" << c.name; }

class FloatTurn : public testing::TestWithParam<TurnCase> {};

TEST_P(FloatTurn, EveryCycleFullInOrderPendingWithinATurn)
{
    const TurnCase &tc = GetParam();
    __atomic_store_n(&buffer_ready, 0, __ATOMIC_SEQ_CST);
    fake::Stream stream{2, 16384};
    fake::Client client{stream, process_notif_callback, tc.profile.callback, 2, 44100, SPA_AUDIO_FORMAT_F32_LE};
    std::atomic<bool> done{false};
    uint32_t written = 0, largest = fpc;
    std::vector<uint32_t> pending_after;
    audio::stdout_of([&] {
        std::thread host([&] {
            while (!done) {
                void *at = tc.profile.get(client.get());
                if (!at)
                    break;
                const uint32_t frames = tc.query ? uint32_t(zulopw_next_cycle_frames(client.get())) : fpc;
                largest = std::max(largest, frames);
                write_floats(at, written, frames, 2);
                written += frames;
                tc.profile.send(client.get(), int32_t(frames));
            }
        });
        auto next = std::chrono::steady_clock::now();
        const int cycles = tc.requested[0] >= 1024 ? 40 : 200; // about a second of each graph
        for (int i = 0; i < cycles; i++) {
            const uint32_t requested = tc.requested[size_t(i) % tc.requested.size()];
            next += std::chrono::nanoseconds(int64_t(requested) * 1000000000 / 44100);
            std::this_thread::sleep_until(next);
            stream.set_requested(requested);
            client.cycle();
            pending_after.push_back(uint32_t(__atomic_load_n(&client->write_pos, __ATOMIC_ACQUIRE)) / 8);
        }
        done = true;
        zulopw_poll_stop(client.get());
        host.join();
    });
    int64_t next_frame = 0;
    size_t short_cycles = 0;
    for (size_t i = 0; i < stream.queued().size(); i++) {
        const fake::Queued &q = stream.queued()[i];
        EXPECT_EQ(q.stride, 8);
        const std::vector<int64_t> played = numbers_of(q.bytes, 2);
        if (played.empty() || played[0] == -1) {
            short_cycles += i > 0;
            continue;
        }
        ASSERT_EQ(played, audio::run(next_frame, played.size())) << "cycle " << i;
        next_frame += int64_t(played.size());
        short_cycles += i > 0 && played.size() < tc.requested[i % tc.requested.size()];
    }
    const zulopw_stats s = client.stats();
    // A host preempted on a loaded machine may miss a turn now and then
    // (counted late); a fault of the rule shows in most cycles.
    EXPECT_LE(short_cycles, s.host_late + stream.queued().size() / 50);
    for (size_t i = 1; i < pending_after.size(); i++)
        EXPECT_LT(pending_after[i], 2 * largest + tc.requested[0]) << "cycle " << i;
    EXPECT_EQ(s.frames_played, uint64_t(next_frame));
}

std::vector<TurnCase> turn_cases()
{
    std::vector<TurnCase> cases;
    for (const HostProfile &p : lock_step_profiles) {
        cases.push_back({p, {64}, false, "own_graph"});
        cases.push_back({p, {58, 59, 59, 58, 59}, true, "resampled_48k_query"});
        cases.push_back({p, {1024}, false, "quantum_1024_naive"});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Graphs, FloatTurn, testing::ValuesIn(turn_cases()),
                         [](const testing::TestParamInfo<TurnCase> &info) {
                             return std::string(info.param.profile.name) + "_" + info.param.name;
                         });

} // namespace
