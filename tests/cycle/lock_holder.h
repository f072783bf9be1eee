// SPDX-License-Identifier: MIT
// Another thread holding a client's lock, as a host between its get and its
// send does: from construction (it returns once the lock is held) until
// release() or `longest` passed.
#pragma once

#include <zuloton-pw/zuloton-pw.h>

#include <chrono>
#include <future>

class LockHolder {
public:
    LockHolder(pthread_mutex_t *lock, std::chrono::milliseconds longest)
    {
        std::promise<void> held;
        auto held_future = held.get_future();
        let_go_ = std::async(std::launch::async, [lock, longest, held = std::move(held),
                                                  released = release_.get_future()]() mutable {
            pthread_mutex_lock(lock);
            held.set_value();
            released.wait_for(longest);
            pthread_mutex_unlock(lock);
        });
        held_future.wait();
    }
    ~LockHolder() { release(); }
    LockHolder(const LockHolder &) = delete;
    LockHolder &operator=(const LockHolder &) = delete;

    // Lets go of the lock (at once) and returns once it has.
    void release()
    {
        if (!let_go_.valid())
            return;
        release_.set_value();
        let_go_.get();
    }

private:
    std::promise<void> release_;
    std::future<void> let_go_;
};
