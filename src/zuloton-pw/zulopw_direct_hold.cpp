// SPDX-License-Identifier: MIT
// The stream buffer a direct-path host holds between its get and its send is
// memory the stream mapped, and destroying the stream unmaps it. A rebuild
// (the node destroyed, the server lost) never destroys a stream whose buffer
// a host holds: the stream is set aside, inactive and unheard, with its
// connection when that goes too, until the host's send (or next get) lets go
// of the buffer; that send drops the frames and counts them. A destroy from
// another thread waits for the send instead (zuloton_pw.cpp). Everything here
// runs with the thread loop's lock held.
#include "zulo_internal.h"

#include <pipewire/pipewire.h>

namespace {

void destroy_set_aside(zulopw_client *client)
{
    if (client->direct_aside) {
        pw_stream_destroy(client->direct_aside);
        client->direct_aside = nullptr;
    }
    if (client->direct_aside_core) {
        pw_core_disconnect(client->direct_aside_core);
        client->direct_aside_core = nullptr;
    }
}

} // namespace

bool zulo::direct_held_current(const zulopw_client *client)
{
    return client->held_buffer && client->direct_held_stream == client->stream && client->stream;
}

void zulo::direct_let_go(zulopw_client *client)
{
    if (!client->held_buffer)
        return;
    if (direct_held_current(client))
        direct_give_back(client, client->held_buffer);
    else
        destroy_set_aside(client); // the buffer goes with its stream
    client->held_buffer = nullptr;
    client->direct_held_stream = nullptr;
}

bool zulo::direct_set_aside(zulopw_client *client, bool with_core)
{
    if (!direct_held_current(client))
        return false;
    destroy_set_aside(client); // an older one, whose buffer nobody holds now
    pw_stream_set_active(client->stream, false);
    client->direct_aside = client->stream;
    client->direct_aside_core = with_core ? client->core : nullptr;
    return true;
}

void zulo::direct_forget_set_aside(zulopw_client *client) { destroy_set_aside(client); }
