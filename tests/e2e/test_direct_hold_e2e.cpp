// SPDX-License-Identifier: MIT
// A direct-path host holds a stream buffer from its get to its send. While
// it fills it, the stream is replaced (its node destroyed, as a session
// manager or a user does) or the client is destroyed from another thread:
// the buffer stays writable memory until the send, which drops the frames
// and counts them, and the rebuilt stream hands turns again. A write into
// unmapped memory is caught (SIGSEGV) and counted, so the test reports
// instead of dying.
#include "e2e_session.h"

#include <atomic>
#include <chrono>
#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

using e2e::stats_of;

namespace {

constexpr int kChannels = zulo::test::PwSession::kChannels;

sigjmp_buf fault_jump;
volatile sig_atomic_t faulting = 0;

void on_fault(int)
{
    if (faulting)
        siglongjmp(fault_jump, 1);
    _exit(99);
}

// Writes bytes of a pattern at p; false when that memory is not mapped.
bool write_guarded(void *p, size_t bytes)
{
    struct sigaction action{}, old_segv{}, old_bus{};
    action.sa_handler = on_fault;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &old_segv);
    sigaction(SIGBUS, &action, &old_bus);
    bool ok = false;
    if (sigsetjmp(fault_jump, 1) == 0) {
        faulting = 1;
        memset(p, 0x11, bytes);
        ok = true;
    }
    faulting = 0;
    sigaction(SIGSEGV, &old_segv, nullptr);
    sigaction(SIGBUS, &old_bus, nullptr);
    return ok;
}

// The host's buffer for its next turn (within 2 s): its memory and frames.
void *get_on_turn(zulopw_client *c, uint32_t &frames)
{
    for (int i = 0; i < 20; i++) {
        if (zulopw_wait_sbuf_spoofed_loop(c, 100) != 1)
            continue;
        frames = uint32_t(zulopw_next_cycle_frames(c));
        if (void *p = zulopw_get_sbuf_spoofed_loop(c, frames)) {
            frames = uint32_t(zulopw_next_cycle_frames(c));
            return p;
        }
    }
    return nullptr;
}

// Turns that come within seconds, the host sending silence on each.
int turns_within(zulopw_client *c, double seconds)
{
    int turns = 0;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds) {
        if (zulopw_wait_sbuf_spoofed_loop(c, 50) != 1)
            continue;
        const uint32_t frames = uint32_t(zulopw_next_cycle_frames(c));
        if (void *p = zulopw_get_sbuf_spoofed_loop(c, frames)) {
            memset(p, 0, size_t(frames) * kChannels * sizeof(int16_t));
            zulopw_send_sbuf_spoofed_loop(c, frames);
            turns++;
        }
    }
    return turns;
}

class DirectHold : public e2e::ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        c_ = create("zulo-e2e-direct-hold");
        ASSERT_NE(c_, nullptr);
        zulopw_update_process(c_, process_spoofed_loop);
        zulopw_start(c_);
        ASSERT_TRUE(e2e::wait_streaming(c_));
    }
    zulopw_client *c_ = nullptr;
};

// Each round: the host gets its buffer, the node is destroyed and the stream
// rebuilt while the host holds it, then the host fills it and sends. Every
// write lands in mapped memory, every such send drops its frames (-1,
// counted), and turns come again on the rebuilt stream. ZULO_DIRECT_DESTROYS
// sets the rounds (3 by default).
TEST_F(DirectHold, BufferHeldAcrossNodeDestroysStaysWritable)
{
    const char *rounds_env = getenv("ZULO_DIRECT_DESTROYS");
    const int rounds = rounds_env ? atoi(rounds_env) : 3;
    int writes = 0, dropped_sends = 0, turns_after = 0;
    uint64_t dropped_expected = 0;
    for (int round = 0; round < rounds; round++) {
        uint32_t frames = 0;
        void *p = get_on_turn(c_, frames);
        ASSERT_NE(p, nullptr) << "round " << round << ": no buffer";
        const uint32_t node = zulopw_get_node_id(c_);
        ASSERT_NE(node, SPA_ID_INVALID);
        e2e::session().destroy_node(node);
        // The stream falls and its rebuild streams, while the host holds the buffer.
        // `connected` stays 0 from the fall until the host's next get on the
        // rebuilt stream (the server may give the new node the old one's id).
        const auto fell = [&] { return stats_of(c_).connected == 0; };
        const bool rebuilt =
            e2e::wait_until(fell, 5) && e2e::wait_until(
                                            [&] {
                                                return __atomic_load_n(&c_->stream_lost, __ATOMIC_ACQUIRE) == 0 &&
                                                       zulopw_get_node_id(c_) != SPA_ID_INVALID;
                                            },
                                            5);
        EXPECT_TRUE(rebuilt) << "round " << round << ": no rebuilt stream";
        writes += write_guarded(p, size_t(frames) * kChannels * sizeof(int16_t));
        const int32_t sent = zulopw_send_sbuf_spoofed_loop(c_, frames);
        dropped_sends += sent == -1;
        dropped_expected += frames;
        const int turns = turns_within(c_, 0.3);
        turns_after += turns > 0;
    }
    const zulopw_stats stats = stats_of(c_);
    printf("[direct-hold] %d node destroys: %d writes in mapped memory, %d sends dropped (%llu frames counted), "
           "%d rounds with turns after\n",
           rounds, writes, dropped_sends, (unsigned long long)stats.dropped_frames, turns_after);
    EXPECT_EQ(writes, rounds);
    EXPECT_EQ(dropped_sends, rounds);
    EXPECT_GE(stats.dropped_frames, dropped_expected);
    EXPECT_EQ(turns_after, rounds);
}

// A destroy from another thread between the host's get and its send waits
// for the send (which drops the block) and only then destroys the stream.
TEST_F(DirectHold, DestroyFromAnotherThreadWaitsForTheSend)
{
    uint32_t frames = 0;
    void *p = get_on_turn(c_, frames);
    ASSERT_NE(p, nullptr);
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        zulopw_destroy(c_);
        destroyed = true;
    });
    e2e::sleep_s(0.2);
    EXPECT_FALSE(destroyed) << "the destroy did not wait for the held buffer";
    EXPECT_TRUE(write_guarded(p, size_t(frames) * kChannels * sizeof(int16_t)));
    EXPECT_EQ(zulopw_send_sbuf_spoofed_loop(c_, frames), -1);
    EXPECT_TRUE(e2e::wait_until([&] { return destroyed.load(); }, 1)) << "the send did not end the destroy's wait";
    destroyer.join();
    client_ = nullptr;
}

} // namespace
