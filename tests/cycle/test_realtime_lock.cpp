// SPDX-License-Identifier: MIT
// The client's lock between the realtime side and the host's threads, with
// two real threads on the fake stream: a cycle waits for the lock a quarter
// period at most and then plays silence; a buffer swap and a start happen
// under the lock, so that no cycle reads a swapped-out buffer or overwrites
// a start's reset.
#include "duration_us.h"
#include "fake_stream.h"
#include "host_profiles.h"
#include "test_audio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t fpc = 64;
constexpr uint32_t stride = 4;

using Handshake = HostProfile;
const auto &handshakes = handshake_profiles;

class HostHoldsTheLock : public testing::TestWithParam<Handshake> {
protected:
    HostHoldsTheLock() { stream.set_requested(fpc); }

    void *get()
    {
        __atomic_store_n(&buffer_ready, 0, __ATOMIC_SEQ_CST); // as if a cycle had answered
        return GetParam().get(client.get());
    }

    fake::Stream stream;
    fake::Client client{stream, process_notif_callback, GetParam().callback};
};

// A host that sleeps a second between its get and its send: the cycle meanwhile
// gives up on the lock, plays silence and counts it; the block pending before
// and the host's new one play in the next cycles, in order.
TEST_P(HostHoldsTheLock, CycleGivesUpAndPlaysSilence)
{
    void *at = get();
    ASSERT_NE(at, nullptr);
    audio::write_frames(at, 0, fpc);
    ASSERT_EQ(GetParam().send(client.get(), int32_t(fpc)), 0);

    std::promise<void> got;
    auto host = std::async(std::launch::async, [&] {
        void *next = get();
        got.set_value();
        std::this_thread::sleep_for(1s);
        if (next)
            audio::write_frames(next, fpc, fpc);
        return next && GetParam().send(client.get(), int32_t(fpc)) == 0;
    });
    got.get_future().wait();
    const auto begin = Clock::now();
    client.cycle();
    EXPECT_LT(us(Clock::now() - begin), us(500ms)) << "the cycle waited for the host";
    ASSERT_EQ(host.wait_for(5s), std::future_status::ready);
    ASSERT_TRUE(host.get());

    ASSERT_EQ(stream.queued().size(), 1u);
    EXPECT_EQ(stream.queued()[0].size, fpc * stride);
    EXPECT_TRUE(audio::all_zero(stream.queued()[0].bytes));
    zulopw_stats s = client.stats();
    EXPECT_EQ(s.lock_busy, 1u);
    EXPECT_EQ(s.silence_frames, fpc);
    EXPECT_EQ(s.overruns, 0u) << "silence for want of the lock is no overrun";

    client.cycle();
    client.cycle();
    ASSERT_EQ(stream.queued().size(), 3u);
    EXPECT_EQ(audio::frame_numbers(stream.queued()[1].bytes), audio::run(0, fpc));
    EXPECT_EQ(audio::frame_numbers(stream.queued()[2].bytes), audio::run(fpc, fpc));
}

INSTANTIATE_TEST_SUITE_P(Profiles, HostHoldsTheLock, testing::ValuesIn(handshakes),
                         [](const testing::TestParamInfo<Handshake> &info) { return std::string(info.param.name); });

// The realtime side of the two-thread tests below: cycles one after another
// until told to stop; the fake stream's record of them is dropped as it goes.
class CycleThread {
public:
    explicit CycleThread(fake::Client &client, fake::Stream &stream)
        : thread_([this, &client, &stream] {
              while (!stop_) {
                  client.cycle();
                  stream.forget_queued();
                  cycles_++;
              }
          })
    {
    }
    ~CycleThread()
    {
        stop_ = true;
        thread_.join();
    }
    // Waits until n more cycles began and ended after the call.
    void wait_cycles(uint64_t n) const
    {
        const uint64_t target = cycles_ + n + 1;
        while (cycles_ < target)
            std::this_thread::yield();
    }
    uint64_t cycles() const { return cycles_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> cycles_{0};
    std::thread thread_;
};

struct Reader {
    const char *name;
    void (*process)(void *);
};

const Reader readers[] = {
    {"notif_callback", process_notif_callback},
    {"twin_cursor", process_twin_cursor},
    {"audio_format", process_audio_format},
};

std::string reader_name(const testing::TestParamInfo<Reader> &info) { return info.param.name; }

// Under the race detector every access of a swap or a start costs tens of
// times as much: a quarter of the rounds still runs thousands of cycles
// beside the swaps and the starts, and it sees the unordered ones in any
// round. AddressSanitizer, which sees a freed read only when it happens,
// keeps them all.
#if defined(__SANITIZE_THREAD__)
constexpr int kRoundsDivisor = 4;
#else
constexpr int kRoundsDivisor = 1;
#endif

class SwapWhileCyclesRun : public testing::TestWithParam<Reader> {};

// The host swaps the sample buffer again and again, between rings of two
// sizes, and frees each previous one at once, while cycles copy up to 64 kB
// at a time out of it. Sanitizer builds see a cycle that reads a freed
// buffer, or a ring's capacity with the other ring's memory.
TEST_P(SwapWhileCyclesRun, ThePreviousBufferIsFreeOfReaders)
{
    constexpr uint32_t rings[] = {1u << 15, 1u << 16};
    fake::Stream stream(2, rings[1]);
    fake::Client client(stream, GetParam().process);
    const uint32_t room = ZULOPW_ROOM_BYTES(client.get());
    const bool handshake = GetParam().process == process_notif_callback;
    audio::stdout_of([&] {
        CycleThread realtime(client, stream);
        for (int swap = 0; swap < 20000 / kRoundsDivisor; swap++) {
            const uint32_t ring = rings[swap % 2];
            if (handshake) { // something pending to copy
                void *at = zulopw_get_sbuf_notif_callback(client.get());
                if (at)
                    zulopw_send_sbuf_notif_callback(client.get(), int32_t(ring / stride));
            }
            void *fresh = malloc(ring + room);
            ASSERT_NE(fresh, nullptr);
            void *previous = zulopw_replace_buffer(client.get(), fresh, ring);
            ASSERT_NE(previous, nullptr);
            free(previous);
        }
        realtime.wait_cycles(1);
    });
    EXPECT_EQ(stream.bad_queues(), 0);
    EXPECT_EQ(client->capacity, rings[1]);
}

INSTANTIATE_TEST_SUITE_P(Profiles, SwapWhileCyclesRun, testing::ValuesIn(readers), reader_name);

class StartWhileCyclesRun : public testing::TestWithParam<Reader> {};

// A cycle that reads the whole ring (audio_format: the whole allocation,
// its loop) leaves the read cursor where it found it, so after a start the
// cursor must hold the start's value for good. The
// starts alternate between two values (by the period), and each is checked
// once two more cycles ran: a cycle that straddled the start and wrote back
// its own cursor shows as the other value.
TEST_P(StartWhileCyclesRun, TheResetWins)
{
    constexpr uint32_t ring = 1u << 14;
    const bool loops_allocation = GetParam().process == process_audio_format;
    const uint32_t room = 44100u * stride; // a second at the client's default rate
    fake::Stream stream(2, loops_allocation ? ring + room : ring);
    fake::Client client(stream, GetParam().process);
    ASSERT_EQ(ZULOPW_ROOM_BYTES(client.get()), room);
    free(zulopw_replace_buffer(client.get(), calloc(ring + room, 1), ring));
    int lost = 0;
    {
        CycleThread realtime(client, stream);
        for (int start = 0; start < 2000 / kRoundsDivisor; start++) {
            client->format->fpc = start % 2 ? int32_t(fpc) : int32_t(2 * fpc);
            zulopw_poll_start(client.get()); // no loop: resets the cursors only
            const int32_t reset = int32_t(ring - uint32_t(client->format->fpc) * stride);
            realtime.wait_cycles(2);
            lost += __atomic_load_n(&client->read_pos, __ATOMIC_ACQUIRE) != reset;
        }
        EXPECT_GT(realtime.cycles(), 4000u / kRoundsDivisor);
    }
    EXPECT_EQ(lost, 0) << "resets overwritten by a cycle";
}

INSTANTIATE_TEST_SUITE_P(Profiles, StartWhileCyclesRun,
                         testing::Values(Reader{"twin_cursor", process_twin_cursor},
                                         Reader{"audio_format", process_audio_format}),
                         reader_name);

} // namespace
