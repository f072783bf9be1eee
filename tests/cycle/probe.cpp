// SPDX-License-Identifier: MIT
#include "fake_stream.h"
#include "test_audio.h"
#include <cstdlib>
// Swaps in a 2048-byte ring after five 44100-frame sends, then sends one more frame.
TEST(Probe, ShrinkBelowWriteCursorThenSend)
{
    fake::Stream stream;
    fake::Client client{stream, process_twin_cursor};
    for (int i = 0; i < 5; i++)
        zulopw_send_sbuf_twin_cursor(client.get(), 44100);
    const uint32_t room = ZULOPW_ROOM_BYTES(client.get());
    // The swap leaves the write cursor unmoved and returns the old buffer, which the caller must
    // free.
    free(zulopw_replace_buffer(client.get(), calloc(2048 + room, 1), 2048));
    zulopw_send_sbuf_twin_cursor(client.get(), 1);
}
