// SPDX-License-Identifier: MIT
#include "pw_client.h"

#include <pipewire/extensions/profiler.h>
#include <pipewire/impl-module.h>

namespace zulo::test {

// Builds the loop, the context and the connection in turn, stopping at the first failure with
// error_ set and core_ left null. Once the loop runs, further calls need its lock.
PwClient::PwClient(const char *loop_name, bool realtime, bool profiler)
{
    pw_init(nullptr, nullptr);
    loop_ = pw_thread_loop_new(loop_name, nullptr);
    if (loop_)
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_),
                                  realtime ? pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr)
                                           : nullptr,
                                  0);
    if (!context_ || pw_thread_loop_start(loop_) != 0) {
        error_ = "cannot start a PipeWire thread loop";
        return;
    }
    Lock lock(*this);
    if (profiler)
        pw_context_load_module(context_, PW_EXTENSION_MODULE_PROFILER, nullptr, nullptr);
    core_ = pw_context_connect(context_, nullptr, 0);
    if (!core_)
        error_ = "cannot connect to the PipeWire server";
}

PwClient::~PwClient()
{
    // Stopping the loop first, without its lock, ensures no callback runs while the core and
    // context go away. The loop is destroyed last because the context uses it.
    if (loop_)
        pw_thread_loop_stop(loop_);
    if (core_)
        pw_core_disconnect(core_);
    if (context_)
        pw_context_destroy(context_);
    if (loop_)
        pw_thread_loop_destroy(loop_);
}

} // namespace zulo::test
