// SPDX-License-Identifier: MIT
// A host built as a position-dependent executable (-fno-pie -no-pie) takes
// the address of a library function as the executable's PLT entry, its
// canonical address, which the library's own (symbolically bound)
// references never equal. Installed through zulopw_update_process, each of
// the library's process callbacks still gets the library's behaviour for it.
// The records run on the fake stream, which this binary's own
// pw_stream_dequeue_buffer and pw_stream_queue_buffer serve.
#include "../cycle/fake_stream.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

constexpr uint32_t stride = 4;

// The library's own address of the row's process callback (its constructor
// filled the table), and this host's address for it.
TEST(NonPieHost, TakesPltAddressesOfTheLibrarysCallbacks)
{
    EXPECT_NE(reinterpret_cast<void *>(&process_notif_callback),
              reinterpret_cast<void *>(zulo_experiment_dispatcher[2].process))
        << "built as PIE: this test sees the library's own addresses";
    EXPECT_NE(reinterpret_cast<void *>(&process_twin_cursor),
              reinterpret_cast<void *>(zulo_experiment_dispatcher[5].process));
}

struct CountCase {
    const char *name;
    void (*process)(void *);
    int32_t pending; // zulopw_pending_frames with 100 frames released
    int cap;         // zulopw_set_max_pending's result
};

class Installed : public testing::TestWithParam<CountCase> {};

TEST_P(Installed, KeepsTheCountOfItsKind)
{
    fake::Stream stream;
    fake::Client client(stream, cb_empty);
    zulopw_update_process(client.get(), GetParam().process);
    // 100 frames released: the handshake profiles' pending bytes, and
    // twin_cursor's write cursor 100 frames ahead of its reader.
    client->write_pos = 100 * stride;
    client->read_pos = 0;
    EXPECT_EQ(zulopw_pending_frames(client.get()), GetParam().pending);
    EXPECT_EQ(zulopw_set_max_pending(client.get(), 1000), GetParam().cap);
}

const CountCase count_cases[] = {
    {"notif_callback", process_notif_callback, 100, 0},
    {"twin_cursor", process_twin_cursor, 100, 0},
    {"audio_format", process_audio_format, -1, -ENOTSUP},
    {"spoofed_loop", process_spoofed_loop, 0, -ENOTSUP}, // its own count: nothing sent (a stranger's is -1)
    {"sine", process_sine, -1, -ENOTSUP},
};

INSTANTIATE_TEST_SUITE_P(Callbacks, Installed, testing::ValuesIn(count_cases),
                         [](const testing::TestParamInfo<CountCase> &info) { return std::string(info.param.name); });

// The direct path's turn: with process_spoofed_loop in place, a send that
// no cycle waits for is held for the next cycle, which plays it.
TEST(NonPieHost, DirectSendOutsideItsTurnIsHeld)
{
    fake::Stream stream;
    fake::Client client(stream, cb_empty);
    zulopw_update_process(client.get(), process_spoofed_loop);
    ASSERT_NE(zulopw_get_sbuf_spoofed_loop(client.get(), 64), nullptr);
    ASSERT_EQ(zulopw_send_sbuf_spoofed_loop(client.get(), 64), 0);
    EXPECT_NE(client->direct_late, nullptr) << "queued at once, as for a callback of the host's";
    EXPECT_TRUE(stream.queued().empty());
    client.cycle();
    EXPECT_EQ(stream.queued().size(), 1u);
}

} // namespace
