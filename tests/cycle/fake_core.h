// SPDX-License-Identifier: MIT
// A stand-in for PipeWire's thread loop, context, connection and stream
// objects, for the tests of reconnection. The binary defines the pw_*
// functions that create, connect, listen to and destroy them (in
// fake_core.cpp), so a client made by zulopw_create is built on fakes, and
// the test plays the server: it breaks a connection, makes a stream fall or
// stream, and turns the loop's timer by hand. Streams are fake::Stream pools
// (fake_stream.h), so cycles run as in the other cycle tests. Nothing runs
// on a thread of its own: the timer fires only when the test fires it.
#pragma once

#include "fake_stream.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/raw.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace fake {

// One connection the library made.
struct Core {
    spa_interface iface; // first: the library reaches add_listener through it
    spa_hook_list listeners;
    bool disconnected = false;

    // The library listens to this connection.
    bool heard() const { return !spa_list_is_empty(&listeners.list); }
};

// One stream the library made, with what it did to it.
struct StreamRecord {
    explicit StreamRecord(Core *on) : core(on) { spa_hook_list_init(&listeners); }
    Stream pool{2, 4096};
    Core *core;
    spa_hook_list listeners;
    pw_stream_state state = PW_STREAM_STATE_UNCONNECTED;
    bool connected = false, active = false, destroyed = false;
    uint32_t node_id = 0;
    pw_properties *props = nullptr; // the stream's own, as PipeWire keeps them
    spa_audio_info_raw format{};    // the format parameter given to connect (format 0: none parsed)
    int destroys = 0;               // pw_stream_destroy calls: more than one is a double free

    // The state PipeWire reports, to every listener.
    void set_state(pw_stream_state to, const char *error = nullptr);
};

// The one server of the binary, and the client's thread loop.
class Server {
public:
    // While false, every connection is refused (ECONNREFUSED).
    bool up = true;

    // Every connection and stream made, in order; none is freed before reset().
    std::vector<std::unique_ptr<Core>> cores;
    std::vector<std::unique_ptr<StreamRecord>> streams;
    int contexts = 0; // live ones
    int loops_destroyed = 0;

    Core &core() { return *cores.back(); }
    StreamRecord &stream() { return *streams.back(); }

    // The connection breaks as when the server goes: its listeners hear
    // EPIPE on the core, then every stream on it falls to unconnected.
    void lose(Core &core);

    // The loop's one timer (the library's backoff): whether it is armed,
    // and for how long from the arming.
    bool timer_armed() const { return timer_armed_; }
    int64_t timer_ns() const { return timer_ns_; }
    // Runs the timer's callback as the loop would once it expired.
    void fire_timer();

    // Forgets everything, for the next test.
    void reset();

    // Called by the fakes.
    spa_source *add_timer(spa_source_timer_func_t func, void *data);
    void update_timer(const timespec *value);
    void destroy_timer();

private:
    spa_source timer_{};
    spa_source_timer_func_t timer_func_ = nullptr;
    void *timer_data_ = nullptr;
    bool timer_armed_ = false;
    int64_t timer_ns_ = 0;
};

Server &server();

} // namespace fake
