// SPDX-License-Identifier: MIT
// A host (here a position-dependent executable, -no-pie) that defines
// functions of its own named like the library's process callbacks and
// installs them: they are the host's callbacks, never taken for the
// library's, whose counts and turns they do not keep.
#include "../cycle/fake_stream.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {
int host_calls = 0;
}

// The host's own, for a stream of its own making.
extern "C" void process_notif_callback(void *) { host_calls++; }
extern "C" void process_spoofed_loop(void *) { host_calls++; }

namespace {

TEST(HostCallbackNames, HostsOwnSameNamedCallbacksStayTheHosts)
{
    fake::Stream stream;
    fake::Client client(stream, cb_empty);
    zulopw_update_process(client.get(), process_notif_callback);
    client->write_pos = 400;
    EXPECT_EQ(zulopw_pending_frames(client.get()), -1) << "the host's callback keeps no count of ours";
    EXPECT_EQ(zulopw_set_max_pending(client.get(), 1000), -ENOTSUP);
    client.cycle();
    EXPECT_EQ(host_calls, 1) << "the stream calls the host's own";
}

TEST(HostCallbackNames, HostsOwnDirectCallbackGetsNoHeldSends)
{
    fake::Stream stream;
    fake::Client client(stream, cb_empty);
    zulopw_update_process(client.get(), process_spoofed_loop);
    ASSERT_NE(zulopw_get_sbuf_spoofed_loop(client.get(), 64), nullptr);
    ASSERT_EQ(zulopw_send_sbuf_spoofed_loop(client.get(), 64), 0);
    EXPECT_EQ(client->direct_late, nullptr);
    EXPECT_EQ(stream.queued().size(), 1u) << "queued at once: no turn of ours drives this stream";
}

} // namespace
