// SPDX-License-Identifier: MIT
#include "profiler_watch.h"

#include <pipewire/extensions/profiler.h>
#include <pipewire/impl-module.h>
#include <spa/param/profiler.h>
#include <spa/pod/parser.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace e2e {

namespace {

// A node's activation status once it has run its cycle to the end
// (PW_NODE_ACTIVATION_FINISHED, in PipeWire's private headers).
constexpr int32_t activation_finished = 3;

struct Block {
    const char *name = nullptr;
    int64_t signal = 0, awake = 0, finish = 0;
    int32_t status = 0;
};

bool parse_block(const spa_pod *value, Block &b)
{
    int32_t id;
    int64_t prev_signal;
    spa_fraction latency;
    return spa_pod_parse_struct(value, SPA_POD_Int(&id), SPA_POD_String(&b.name), SPA_POD_Long(&prev_signal),
                                SPA_POD_Long(&b.signal), SPA_POD_Long(&b.awake), SPA_POD_Long(&b.finish),
                                SPA_POD_Int(&b.status), SPA_POD_Fraction(&latency)) >= 0;
}

// Ran to the end within duration_ns of its signal.
bool in_time(const Block &b, int64_t duration_ns)
{
    return b.status == activation_finished && b.signal > 0 && b.finish >= b.signal &&
           b.finish - b.signal <= duration_ns;
}

} // namespace

ProfilerWatch::ProfilerWatch()
{
    pw_init(nullptr, nullptr);
    loop_ = pw_thread_loop_new("zulo-profiler", nullptr);
    context_ = loop_ ? pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0) : nullptr;
    if (!context_ || pw_thread_loop_start(loop_) != 0)
        return;
    // The profiler's interface needs its marshalling in this process too.
    pw_context_load_module(context_, PW_EXTENSION_MODULE_PROFILER, nullptr, nullptr);
    pw_thread_loop_lock(loop_);
    core_ = pw_context_connect(context_, nullptr, 0);
    if (core_) {
        static const pw_registry_events events = {PW_VERSION_REGISTRY_EVENTS, on_global, nullptr};
        registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
        pw_registry_add_listener(registry_, &registry_listener_, &events, this);
    }
    pw_thread_loop_unlock(loop_);
    for (int i = 0; i < 200 && core_; i++) {
        pw_thread_loop_lock(loop_);
        const bool bound = profiler_ != nullptr;
        pw_thread_loop_unlock(loop_);
        if (bound)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

ProfilerWatch::~ProfilerWatch()
{
    if (loop_)
        pw_thread_loop_stop(loop_);
    if (profiler_)
        pw_proxy_destroy(profiler_);
    if (registry_)
        pw_proxy_destroy(reinterpret_cast<pw_proxy *>(registry_));
    if (core_)
        pw_core_disconnect(core_);
    if (context_)
        pw_context_destroy(context_);
    if (loop_)
        pw_thread_loop_destroy(loop_);
}

void ProfilerWatch::start()
{
    std::lock_guard<std::mutex> guard(mutex_);
    counts_ = ProfilerCounts{};
}

ProfilerCounts ProfilerWatch::counts()
{
    std::lock_guard<std::mutex> guard(mutex_);
    return counts_;
}

void ProfilerWatch::on_global(void *data, uint32_t id, uint32_t, const char *type, uint32_t, const spa_dict *)
{
    auto *w = static_cast<ProfilerWatch *>(data);
    if (w->profiler_ || strcmp(type, PW_TYPE_INTERFACE_Profiler) != 0)
        return;
    static const pw_profiler_events events = {PW_VERSION_PROFILER_EVENTS, on_profile};
    w->profiler_ = static_cast<pw_proxy *>(pw_registry_bind(w->registry_, id, type, PW_VERSION_PROFILER, 0));
    if (w->profiler_)
        pw_proxy_add_object_listener(w->profiler_, &w->profiler_listener_, &events, w);
}

// One event holds the records of the cycles since the last (see
// spa/param/profiler.h): the clock (the cycle's duration), the driver's
// block (when the graph ended) and every follower's block.
void ProfilerWatch::on_profile(void *data, const spa_pod *pod)
{
    auto *w = static_cast<ProfilerWatch *>(data);
    std::lock_guard<std::mutex> guard(w->mutex_);
    const void *body = SPA_POD_BODY_CONST(pod);
    const uint32_t size = SPA_POD_BODY_SIZE(pod);
    for (auto *o = static_cast<const spa_pod *>(body); spa_pod_is_inside(body, size, o);
         o = static_cast<const spa_pod *>(spa_pod_next(o))) {
        if (!spa_pod_is_object_type(o, SPA_TYPE_OBJECT_Profiler))
            continue;
        int64_t duration_ns = 0;
        const spa_pod_prop *p;
        SPA_POD_OBJECT_FOREACH(reinterpret_cast<const spa_pod_object *>(o), p)
        {
            if (p->key == SPA_PROFILER_clock) {
                int32_t flags, id;
                const char *name;
                int64_t nsec, position, duration, delay, next_nsec;
                spa_fraction rate;
                double rate_diff;
                if (spa_pod_parse_struct(&p->value, SPA_POD_Int(&flags), SPA_POD_Int(&id), SPA_POD_String(&name),
                                         SPA_POD_Long(&nsec), SPA_POD_Fraction(&rate), SPA_POD_Long(&position),
                                         SPA_POD_Long(&duration), SPA_POD_Long(&delay), SPA_POD_Double(&rate_diff),
                                         SPA_POD_Long(&next_nsec)) >= 0 &&
                    rate.denom)
                    duration_ns = duration * 1000000000 * rate.num / rate.denom;
            } else if (p->key == SPA_PROFILER_driverBlock && duration_ns > 0) {
                Block b;
                if (!parse_block(&p->value, b))
                    continue;
                w->counts_.cycles++;
                w->counts_.late += !in_time(b, duration_ns);
            } else if (p->key == SPA_PROFILER_followerBlock && duration_ns > 0) {
                Block b;
                if (!parse_block(&p->value, b))
                    continue;
                ProfilerCounts::Node &n = w->counts_.nodes[b.name ? b.name : "?"];
                n.cycles++;
                n.past_cycle += !in_time(b, duration_ns);
                if (b.finish >= b.signal && b.signal > 0)
                    n.longest_ns = std::max(n.longest_ns, b.finish - b.signal);
            }
        }
    }
}

} // namespace e2e
