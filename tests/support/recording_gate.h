// SPDX-License-Identifier: MIT
// A recording window of a realtime callback: the callback records only
// while the window is open, and closing it waits until a callback that
// looked before the close has left, so that the logs can be read (or
// cleared) as soon as close() returns.
#pragma once

#include <atomic>
#include <thread>

namespace zulo::test {

class RecordingGate {
public:
    void open() { recording_.store(true); }
    void close()
    {
        recording_.store(false);
        while (in_cycle_.load())
            std::this_thread::yield();
    }

    // Data thread, around everything a cycle records. Sequentially
    // consistent with close(): either the close sees the cycle inside, or
    // the cycle sees the window closed.
    void enter() { in_cycle_.store(true); }
    bool recording() const { return recording_.load(); }
    void leave() { in_cycle_.store(false); }

private:
    std::atomic<bool> recording_{false};
    std::atomic<bool> in_cycle_{false};
};

} // namespace zulo::test
