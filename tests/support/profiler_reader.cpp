// SPDX-License-Identifier: MIT
#include "profiler_reader.h"

#include <pipewire/extensions/profiler.h>
#include <spa/param/profiler.h>
#include <spa/pod/parser.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

namespace zulo::test {

namespace {

// Finds the server's profiler in the registry and turns each profile it sends into ProfilerRecords
// for the handler. The constructor listens to the registry, on_global binds the profiler and
// listens to it, and on_profile fills record_ through the parse helpers before calling the
// handler. Both callbacks run on the client's loop thread, so code on other threads takes the
// client's lock to touch registry_ or profiler_. The client must outlive the reader.
bool parse_block(const spa_pod *value, ProfilerBlock &b)
{
    int32_t id;
    int64_t prev_signal;
    spa_fraction latency;
    return spa_pod_parse_struct(value, SPA_POD_Int(&id), SPA_POD_String(&b.name), SPA_POD_Long(&prev_signal),
                                SPA_POD_Long(&b.signal), SPA_POD_Long(&b.awake), SPA_POD_Long(&b.finish),
                                SPA_POD_Int(&b.status), SPA_POD_Fraction(&latency)) >= 0;
}

bool parse_info(const spa_pod *value, int32_t &xruns)
{
    int64_t counter;
    // The struct is read by position, so the counter and the three loads are parsed only to reach
    // xruns behind them. When parsing fails, has_info is false and xruns means nothing.
    float load[3];
    return spa_pod_parse_struct(value, SPA_POD_Long(&counter), SPA_POD_Float(&load[0]), SPA_POD_Float(&load[1]),
                                SPA_POD_Float(&load[2]), SPA_POD_Int(&xruns)) >= 0;
}

// The cycle's duration in ns, 0 where the clock does not parse.
int64_t parse_cycle_ns(const spa_pod *value)
{
    int32_t flags, id;
    const char *name;
    int64_t nsec, position, duration, delay, next_nsec;
    spa_fraction rate;
    double rate_diff;
    if (spa_pod_parse_struct(value, SPA_POD_Int(&flags), SPA_POD_Int(&id), SPA_POD_String(&name), SPA_POD_Long(&nsec),
                             SPA_POD_Fraction(&rate), SPA_POD_Long(&position), SPA_POD_Long(&duration),
                             SPA_POD_Long(&delay), SPA_POD_Double(&rate_diff), SPA_POD_Long(&next_nsec)) < 0 ||
        !rate.denom)
        return 0;
    // Multiplying before dividing keeps the fraction: 64 frames at 1/44100 give 64000000000 /
    // 44100 = 1451247 ns, while dividing first would give 0.
    return duration * 1000000000 * rate.num / rate.denom;
}

} // namespace

ProfilerReader::ProfilerReader(PwClient &client, Handler handler) : client_(client), handler_(std::move(handler))
{
    // Static because the listener keeps a pointer to this table rather than a copy.
    static const pw_registry_events events = {PW_VERSION_REGISTRY_EVENTS, on_global, nullptr};
    // Without a core the client may have no loop either, so this test comes before the lock.
    if (!client_.core())
        return;
    // Held until the listener is added, so the loop thread cannot dispatch the registry's globals
    // before anything listens for them.
    PwClient::Lock lock(client_);
    registry_ = pw_core_get_registry(client_.core(), PW_VERSION_REGISTRY, 0);
    if (registry_)
        pw_registry_add_listener(registry_, &registry_listener_, &events, this);
}

ProfilerReader::~ProfilerReader()
{
    if (!registry_)
        return;
    PwClient::Lock lock(client_);
    if (profiler_)
        pw_proxy_destroy(profiler_);
    pw_proxy_destroy(reinterpret_cast<pw_proxy *>(registry_));
}

bool ProfilerReader::bound() const
{
    if (!registry_)
        return false;
    PwClient::Lock lock(client_);
    return profiler_ != nullptr;
}

// The lock is released between checks, which lets the loop thread run on_global. Called with the
// loop's lock already held, it could only time out. Zero seconds still checks once.
bool ProfilerReader::wait_bound(double seconds) const
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!bound()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void ProfilerReader::on_global(void *data, uint32_t id, uint32_t, const char *type, uint32_t, const spa_dict *)
{
    auto *r = static_cast<ProfilerReader *>(data);
    // The first profiler seen is kept; later globals of that type are ignored.
    if (r->profiler_ || strcmp(type, PW_TYPE_INTERFACE_Profiler) != 0)
        return;
    static const pw_profiler_events events = {PW_VERSION_PROFILER_EVENTS, on_profile};
    r->profiler_ = static_cast<pw_proxy *>(pw_registry_bind(r->registry_, id, type, PW_VERSION_PROFILER, 0));
    if (r->profiler_)
        pw_proxy_add_object_listener(r->profiler_, &r->profiler_listener_, &events, r);
}

// One event holds the records of the cycles since the last (see
// spa/param/profiler.h): the driver's info, the clock (the cycle's
// duration), the driver's block (when the graph ended) and every
// follower's block.
void ProfilerReader::on_profile(void *data, const spa_pod *pod)
{
    auto *r = static_cast<ProfilerReader *>(data);
    const void *body = SPA_POD_BODY_CONST(pod);
    const uint32_t size = SPA_POD_BODY_SIZE(pod);
    for (auto *o = static_cast<const spa_pod *>(body); spa_pod_is_inside(body, size, o);
         o = static_cast<const spa_pod *>(spa_pod_next(o))) {
        if (!spa_pod_is_object_type(o, SPA_TYPE_OBJECT_Profiler))
            continue;
        ProfilerRecord &rec = r->record_;
        // record_ still holds the previous cycle. The driver and xruns keep their old values, so
        // they count only when has_driver or has_info is set again below.
        rec.has_info = rec.has_driver = false;
        rec.cycle_ns = 0;
        rec.followers.clear();
        const spa_pod_prop *p;
        SPA_POD_OBJECT_FOREACH(reinterpret_cast<const spa_pod_object *>(o), p)
        {
            ProfilerBlock b;
            if (p->key == SPA_PROFILER_info)
                rec.has_info = parse_info(&p->value, rec.xruns);
            else if (p->key == SPA_PROFILER_clock)
                rec.cycle_ns = parse_cycle_ns(&p->value);
            else if (p->key == SPA_PROFILER_driverBlock)
                rec.has_driver = parse_block(&p->value, rec.driver);
            else if (p->key == SPA_PROFILER_followerBlock && parse_block(&p->value, b))
                rec.followers.push_back(b);
        }
        // Runs once per profiler object, so one event can call the handler several times. The
        // names point into the pod; a handler that keeps one must copy it.
        r->handler_(rec);
    }
}

} // namespace zulo::test
