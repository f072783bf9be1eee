// SPDX-License-Identifier: MIT
// The events a client's handler was given, each with its text and the time
// it was delivered, and the end-to-end tests' questions about them. The
// handler runs on the library's event thread; every question takes the lock.
#pragma once

#include "e2e_session.h"
#include "test_clock.h"

#include <zuloton-pw/zuloton-pw.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace e2e {

struct SeenEvent {
    zulopw_event_kind kind;
    zulopw_severity severity;
    uint32_t count;
    int64_t value, value2;
    float fvalue;
    std::string text;
    int64_t time_ns;      // of the occurrence
    int64_t delivered_ns; // when the handler had it
};

class EventRecorder {
public:
    static void handler(const zulopw_event *e, void *data)
    {
        auto *self = static_cast<EventRecorder *>(data);
        std::lock_guard<std::mutex> hold(self->lock_);
        self->events_.push_back({e->kind, e->severity, e->count, e->value, e->value2, e->fvalue, e->text, e->time_ns,
                                 zulo::test::monotonic_ns()});
    }
    std::vector<SeenEvent> taken()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return events_;
    }
    size_t size()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return events_.size();
    }
    void clear()
    {
        std::lock_guard<std::mutex> hold(lock_);
        events_.clear();
    }
    // Index of the first event of kind at or after from; -1 when none.
    int find(zulopw_event_kind kind, int from = 0)
    {
        const std::vector<SeenEvent> e = taken();
        for (size_t i = size_t(from); i < e.size(); i++)
            if (e[i].kind == kind)
                return int(i);
        return -1;
    }
    bool wait_for(zulopw_event_kind kind, double seconds, int from = 0)
    {
        return wait_until([&] { return find(kind, from) >= 0; }, seconds);
    }
    // Delivery time of the first event of kind with text (any when null) at
    // or after index from; -1 when none.
    int64_t when(zulopw_event_kind kind, const char *text, size_t from = 0)
    {
        const std::vector<SeenEvent> e = taken();
        for (size_t i = from; i < e.size(); i++)
            if (e[i].kind == kind && (!text || e[i].text == text))
                return e[i].delivered_ns;
        return -1;
    }
    // The figure of the last volume change; -1 when none came.
    float last_volume()
    {
        const std::vector<SeenEvent> e = taken();
        for (size_t i = e.size(); i-- > 0;)
            if (e[i].kind == ZULOPW_EVENT_VOLUME_CHANGED)
                return e[i].fvalue;
        return -1;
    }
    std::string summary()
    {
        std::string s;
        for (const SeenEvent &e : taken())
            s += std::to_string(int(e.kind)) + "x" + std::to_string(e.count) + "(" + e.text + ") ";
        return s;
    }

private:
    std::mutex lock_;
    std::vector<SeenEvent> events_;
};

// A client test whose client reports its events to `recorder`.
class EventsClientTest : public ClientTest {
protected:
    // A client of profile under app_name, its events recorded, started; null
    // when it could not be made.
    zulopw_client *start_with_events(const char *profile, const char *app_name)
    {
        use_profile(profile);
        zulopw_client *c = create(app_name);
        if (!c)
            return nullptr;
        EXPECT_EQ(zulopw_set_event_handler(c, EventRecorder::handler, &recorder), 0);
        zulopw_start(c);
        return c;
    }
    EventRecorder recorder;
};

} // namespace e2e
