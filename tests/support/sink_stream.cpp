// SPDX-License-Identifier: MIT
#include "sink_stream.h"

#include <spa/param/audio/format-utils.h>

#include <chrono>
#include <thread>

namespace zulo::test {

namespace {

// Connects a stereo stream to a sink through PipeWire, either to capture what the sink plays or to
// play into it. The constructor builds the properties and the event table, then creates and
// connects the stream under the client's lock. From then on PipeWire calls on_process on its data
// thread, which hands the stream to the caller's function, while wait_streaming polls the state
// from the caller's thread. A null stream_ means that no stream was created, and both the
// destructor and wait_streaming check for it.
const spa_pod *stereo_format(uint8_t *pod, size_t size, spa_audio_format format, uint32_t rate)
{
    spa_audio_info_raw info{};
    info.format = format;
    info.rate = rate;
    info.channels = 2;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    spa_pod_builder b = SPA_POD_BUILDER_INIT(pod, uint32_t(size));
    return spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info);
}

} // namespace

SinkStream::SinkStream(PwClient &client, const SinkStreamSpec &spec, Process process, void *data)
    : client_(client), process_(process), data_(data)
{
    if (!client_.core())
        return;
    const std::string latency = std::to_string(spec.quantum) + "/" + std::to_string(spec.rate);
    pw_properties *props =
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, spec.capture ? "Capture" : "Playback",
                          PW_KEY_MEDIA_ROLE, "Music", PW_KEY_TARGET_OBJECT, spec.sink.c_str(), PW_KEY_NODE_NAME,
                          spec.name, PW_KEY_NODE_LATENCY, latency.c_str(), nullptr);
    if (spec.capture)
        pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
    events_.version = PW_VERSION_STREAM_EVENTS;
    events_.process = on_process;

    PwClient::Lock lock(client_);
    stream_ = pw_stream_new(client_.core(), spec.name, props);
    if (!stream_)
        return;
    // The hook and the event table are members because the stream refers to them until it is
    // destroyed.
    pw_stream_add_listener(stream_, &listener_, &events_, this);
    uint8_t pod[1024];
    const spa_pod *params[1] = {
        stereo_format(pod, sizeof pod, spec.capture ? SPA_AUDIO_FORMAT_F32 : SPA_AUDIO_FORMAT_S16_LE, spec.rate)};
    connected_ = pw_stream_connect(stream_, spec.capture ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT, PW_ID_ANY,
                                   pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                   PW_STREAM_FLAG_RT_PROCESS),
                                   params, 1) >= 0;
}

SinkStream::~SinkStream()
{
    if (!stream_)
        return;
    PwClient::Lock lock(client_);
    pw_stream_destroy(stream_);
}

void SinkStream::on_process(void *self)
{
    auto *s = static_cast<SinkStream *>(self);
    s->process_(s->data_, s->stream_);
}

bool SinkStream::wait_streaming() const
{
    // 500 rounds of 10 ms give the 5 seconds. The lock is held only for the state read, so the
    // loop thread can move the stream on during the sleep.
    for (int i = 0; i < 500 && stream_; i++) {
        pw_stream_state state;
        {
            PwClient::Lock lock(client_);
            state = pw_stream_get_state(stream_, nullptr);
        }
        if (state == PW_STREAM_STATE_STREAMING)
            return true;
        if (state == PW_STREAM_STATE_ERROR)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace zulo::test
