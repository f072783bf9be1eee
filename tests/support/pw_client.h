// SPDX-License-Identifier: MIT
// A connection of this process to the session's PipeWire server, for the
// harness's own streams and listeners (a capture of the sink, PipeWire's
// profiler): a thread loop, a context on it and the core. Whatever is made
// on it (SinkStream, ProfilerReader) is destroyed before it.
#pragma once

#include <pipewire/pipewire.h>

#include <string>

namespace zulo::test {

class PwClient {
public:
    // loop_name: the thread loop's name. realtime: the context reads
    // client-rt.conf, so that its streams' data thread runs at realtime
    // priority like the graph's own and does not miss cycles under load.
    // profiler: loads the profiler's protocol marshalling, which binding
    // the server's profiler needs in this process too (as pw-top loads it).
    PwClient(const char *loop_name, bool realtime, bool profiler = false);
    ~PwClient();
    PwClient(const PwClient &) = delete;
    PwClient &operator=(const PwClient &) = delete;

    // Empty once connected, else what failed.
    const std::string &error() const { return error_; }
    pw_thread_loop *loop() const { return loop_; }
    pw_core *core() const { return core_; }

    // The thread loop's lock for a scope.
    class Lock {
    public:
        explicit Lock(const PwClient &client) : loop_(client.loop_) { pw_thread_loop_lock(loop_); }
        ~Lock() { pw_thread_loop_unlock(loop_); }
        Lock(const Lock &) = delete;
        Lock &operator=(const Lock &) = delete;

    private:
        pw_thread_loop *loop_;
    };

private:
    std::string error_;
    pw_thread_loop *loop_ = nullptr;
    pw_context *context_ = nullptr;
    pw_core *core_ = nullptr;
};

} // namespace zulo::test
