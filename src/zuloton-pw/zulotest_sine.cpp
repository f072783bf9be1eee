// SPDX-License-Identifier: MIT
// Self-tests: a 440 Hz tone with no audio from the host, on a thread loop for
// ten seconds or on a main loop on the calling thread.
#include "zulo_internal.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <atomic>
#include <cstring>
#include <unistd.h>

namespace {

// Plays a tone through the process callback of dispatcher row 7 in two ways, returning 0 or -1.
// The concurrent test uses the library's own building blocks, sleeps while the thread loop plays,
// and judges the result by whether the cycle counter moved. The sequential test wires loop,
// context, core and stream by hand and blocks until the state listener quits the loop. Both keep
// their record on the stack, so the stream has to be gone before they return.
pw_properties *tone_properties(const char *name)
{
    return pw_properties_new("media.type", "Audio", "media.category", "Playback", "media.role", "Game", "media.name",
                             "待機", "application.name", name, nullptr);
}

// Handed to the state listener as its data. It lives on the test's stack, so the listener has to
// be removed before the test returns.
struct SequentialRun {
    pw_main_loop *loop;
    bool failed;
};

// The main loop's only way out: a stream that fails (the server went away).
void on_sequential_state(void *data, pw_stream_state, pw_stream_state state, const char *error)
{
    if (state != PW_STREAM_STATE_ERROR && state != PW_STREAM_STATE_UNCONNECTED)
        return;
    auto *run = static_cast<SequentialRun *>(data);
    zulo::sayf("zulotest_client_sequential: the stream failed: %s\n", error ? error : pw_stream_state_as_string(state));
    run->failed = true;
    pw_main_loop_quit(run->loop);
}

} // namespace

int zulotest_client_concurrent(const char *name)
{
    pw_init(nullptr, nullptr);
    zulopw_client record;
    memset(&record, 0, sizeof record);

    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_S16_LE;
    info.rate = uint32_t((*zulo::objects.config)->rate);
    info.channels = uint32_t((*zulo::objects.config)->channels);
    zulopw_init_buffer(&record, info);
    if (!record.sbuf) {
        zulo::say("zulotest_client_concurrent: could not play: no sample buffer");
        return -1;
    }
    pw_stream_events events{};
    events.process = zulo::objects.dispatcher[7].process;
    // init_stream gives up without a stream while the record's events version is 0. This call sets
    // it, and puts cb_empty where the null callback would be.
    zulopw_init_events(&record, nullptr, nullptr, events);
    zulo::init_stream(&record, tone_properties(name), "zulotest_client_concurrent: could not play");
    if (!record.stream) {
        zulopw_destroy_buffer(&record);
        return -1;
    }

    // The counter is not reset for a run, so only a change from this snapshot counts: 500 before
    // and 500 after means the stream never ran.
    const uint64_t cycles_before = zulo::sine_cycles.load();
    zulopw_poll_start(&record);
    sleep(10);
    zulopw_poll_stop(&record);
    // Destroys the stream too: nothing can call into this record once it is gone.
    zulopw_destroy_buffer(&record);
    if (zulo::sine_cycles.load() == cycles_before) {
        zulo::say("zulotest_client_concurrent: could not play: the stream never ran (no sink linked it)");
        return -1;
    }
    return 0;
}

int zulotest_client_sequential(const char *name)
{
    zulopw_client record;
    memset(&record, 0, sizeof record);
    pw_init(nullptr, nullptr);

    SequentialRun run{pw_main_loop_new(nullptr), false};
    if (!run.loop) {
        zulo::say("zulotest_client_sequential: could not play: no main loop");
        return -1;
    }
    // A step that fails hands null to the next, so one check of the stream covers all three. The
    // properties are built only when there is a core, because pw_stream_new is what takes
    // ownership of them.
    pw_context *context = zulo::new_rt_context(pw_main_loop_get_loop(run.loop));
    pw_core *core = context ? pw_context_connect(context, nullptr, 0) : nullptr;
    record.stream = core ? pw_stream_new(core, "zulo-stream", tone_properties(name)) : nullptr;
    if (!record.stream) {
        zulo::sayf("zulotest_client_sequential: could not play: no stream (%s)\n", strerror(errno));
        if (core)
            pw_core_disconnect(core);
        if (context)
            pw_context_destroy(context);
        pw_main_loop_destroy(run.loop);
        return -1;
    }
    record.events.version = PW_VERSION_STREAM_EVENTS;
    record.events.process = zulo::objects.dispatcher[7].process;
    spa_hook events_listener, state_listener;
    pw_stream_add_listener(record.stream, &events_listener, &record.events, &record.stream);
    pw_stream_events state_events{};
    state_events.version = PW_VERSION_STREAM_EVENTS;
    state_events.state_changed = on_sequential_state;
    // A second listener is needed because this handler takes the run as its data, while process
    // gets the address of the stream field.
    pw_stream_add_listener(record.stream, &state_listener, &state_events, &run);

    uint8_t scratch[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(scratch, sizeof scratch);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_S16_LE;
    info.rate = 44100;
    info.channels = 2;
    // The pod lies inside scratch, which has to stay in scope until the connect call has read it.
    const spa_pod *params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    const auto flags = pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
    if (int res = pw_stream_connect(record.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1); res < 0) {
        zulo::sayf("zulotest_client_sequential: could not play: %s\n", strerror(-res));
        run.failed = true;
    } else {
        pw_main_loop_run(run.loop);
    }
    // The loop returns only when the stream failed; nothing is left behind then.
    spa_hook_remove(&state_listener);
    spa_hook_remove(&events_listener);
    // Both hooks are off by now; otherwise a state change raised by the destruction could reach
    // the handler and be reported as a failure.
    pw_stream_destroy(record.stream);
    pw_core_disconnect(core);
    pw_context_destroy(context);
    pw_main_loop_destroy(run.loop);
    return run.failed ? -1 : 0;
}
