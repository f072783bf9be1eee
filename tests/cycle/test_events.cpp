// SPDX-License-Identifier: MIT
// The event queue: the realtime side's conditions reach the handler counted
// and at most once a kind per 100 ms, with no count left behind; events of
// one producer arrive in order; a blocked handler costs dropped, counted
// events, never a cycle.
#include "fake_stream.h"
#include "zulo_events.h"
#include "zulo_internal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Seen {
    zulopw_event_kind kind;
    uint32_t count;
    int64_t value;
    int64_t delivered_ns;
};

struct Collector {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Seen> events;
    bool blocked = false;
    bool inside = false;

    static void handler(const zulopw_event *e, void *data)
    {
        auto *self = static_cast<Collector *>(data);
        std::unique_lock<std::mutex> hold(self->lock);
        self->events.push_back({e->kind, e->count, e->value, zulo::monotonic_ns()});
        self->inside = true;
        self->changed.notify_all();
        self->changed.wait(hold, [self] { return !self->blocked; });
        self->inside = false;
    }
    std::vector<Seen> taken()
    {
        std::lock_guard<std::mutex> hold(lock);
        return events;
    }
    void release()
    {
        std::lock_guard<std::mutex> hold(lock);
        blocked = false;
        changed.notify_all();
    }
};

class Events : public testing::Test {
protected:
    void SetUp() override
    {
        zulo::store_release(&client->live, 1); // as zulopw_create leaves it
        ASSERT_EQ(zulopw_set_event_handler(client.get(), Collector::handler, &collector), 0);
    }
    void TearDown() override
    {
        collector.release();
        zulopw_set_event_handler(client.get(), nullptr, nullptr);
        zulo::store_release(&client->live, 0);
    }
    // Waits until pred holds for what was delivered, at most 5 s.
    template <typename P> bool until(P pred)
    {
        for (int i = 0; i < 500; i++) {
            if (pred(collector.taken()))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    static uint64_t sum_of(const std::vector<Seen> &events, zulopw_event_kind kind)
    {
        uint64_t n = 0;
        for (const Seen &e : events)
            n += e.kind == kind ? e.count : 0;
        return n;
    }

    fake::Stream stream;
    fake::Client client{stream, process_notif_callback};
    Collector collector;
};

// An idle notif_callback client finds nothing pending every cycle: 3000
// cycles over some 350 ms come as a few events whose counts add up to the
// cycles, each a window after the one before.
TEST_F(Events, RealtimeConditionsCountedAtMostOnceAWindow)
{
    constexpr int cycles = 3000;
    const int64_t start = zulo::monotonic_ns();
    for (int i = 0; i < cycles; i++) {
        client.cycle();
        if (i % 10 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(1000));
    }
    ASSERT_TRUE(until([](const std::vector<Seen> &e) {
        return sum_of(e, ZULOPW_EVENT_TOO_LITTLE_PENDING) == uint64_t(cycles);
    })) << "counts delivered: " << sum_of(collector.taken(), ZULOPW_EVENT_TOO_LITTLE_PENDING);
    EXPECT_EQ(client.stats().overruns, uint64_t(cycles));
    const std::vector<Seen> events = collector.taken();
    ASSERT_GE(events.size(), 2u);
    for (size_t i = 1; i < events.size(); i++)
        EXPECT_GE(events[i].delivered_ns - events[i - 1].delivered_ns, 95 * 1000000LL) << "event " << i;
    // At most one a window, and the count at the end (a slow build takes
    // longer over the cycles).
    EXPECT_LE(int64_t(events.size()), (events.back().delivered_ns - start) / (100 * 1000000LL) + 2);
}

TEST_F(Events, OneProducersEventsInOrder)
{
    constexpr int n = 200;
    for (int i = 0; i < n; i++)
        zulo::post_event(ZULOPW_EVENT_SINK_ADDED, ZULOPW_SEVERITY_INFO, i);
    ASSERT_TRUE(until([](const std::vector<Seen> &e) { return e.size() == size_t(n); }));
    const std::vector<Seen> events = collector.taken();
    for (int i = 0; i < n; i++)
        EXPECT_EQ(events[size_t(i)].value, i);
}

// The handler blocks on its first event: cycles go on (one that waited
// would hang here), events beyond the queue are dropped and then reported
// as one event, before the next, with the number lost.
TEST_F(Events, BlockedHandlerDropsAndCountsNeverACycle)
{
    {
        std::lock_guard<std::mutex> hold(collector.lock);
        collector.blocked = true;
    }
    zulo::post_event(ZULOPW_EVENT_SINK_ADDED, ZULOPW_SEVERITY_INFO, -1);
    {
        std::unique_lock<std::mutex> hold(collector.lock);
        ASSERT_TRUE(collector.changed.wait_for(hold, std::chrono::seconds(5), [&] { return collector.inside; }));
    }
    constexpr int posted = 1000;
    for (int i = 0; i < posted; i++) {
        zulo::post_event(ZULOPW_EVENT_SINK_ADDED, ZULOPW_SEVERITY_INFO, i);
        client.cycle();
    }
    EXPECT_EQ(client.stats().cycles, uint64_t(posted));
    collector.release();
    ASSERT_TRUE(until([](const std::vector<Seen> &e) {
        return sum_of(e, ZULOPW_EVENT_SINK_ADDED) + sum_of(e, ZULOPW_EVENT_DROPPED) == uint64_t(posted + 1);
    }));
    // The queue has room again: the next event is delivered.
    zulo::post_event(ZULOPW_EVENT_SINK_REMOVED, ZULOPW_SEVERITY_INFO, 7);
    ASSERT_TRUE(until([](const std::vector<Seen> &e) { return sum_of(e, ZULOPW_EVENT_SINK_REMOVED) == 1; }));
    const std::vector<Seen> events = collector.taken();
    uint64_t delivered = 0, dropped = 0;
    int64_t last = -2;
    bool reported_before_last = false;
    for (const Seen &e : events) {
        if (e.kind == ZULOPW_EVENT_SINK_REMOVED)
            break;
        if (e.kind == ZULOPW_EVENT_SINK_ADDED) {
            EXPECT_GT(e.value, last) << "out of order";
            last = e.value;
            delivered++;
        } else if (e.kind == ZULOPW_EVENT_DROPPED) {
            dropped += e.count;
            reported_before_last = true;
        }
    }
    EXPECT_GT(dropped, 0u);
    EXPECT_TRUE(reported_before_last);
    EXPECT_EQ(delivered + dropped, uint64_t(posted + 1));
}

} // namespace
