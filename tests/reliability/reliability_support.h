// SPDX-License-Identifier: MIT
// Helpers of the reliability tests on the private session: the session of
// the test program, a host that plays under any profile, bounds on how long
// a call may take, and the process's own resources.
#pragma once

#include "channel_match.h"
#include "glitch_budget.h"
#include "pw_session.h"
#include "wav.h"

#include <zuloton-pw/zuloton-pw.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace reliability {

using Clock = std::chrono::steady_clock;

// The profiles a client can be created under: every one but stable.
inline const std::vector<uint32_t> &playing_profiles()
{
    static const std::vector<uint32_t> ids = {1, 2, 3, 4, 5};
    return ids;
}

inline std::string profile_name(const testing::TestParamInfo<uint32_t> &info)
{
    return zuloexp_name_by_profile(info.param);
}

// A test under the profile it is given, with the default configuration before
// and after, and no turn left signalled for the next test.
class ProfileTest : public testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override
    {
        zulo_config_init(nullptr);
        zuloexp_profile = GetParam();
    }
    void TearDown() override
    {
        __atomic_store_n(&buffer_ready, 0, __ATOMIC_RELEASE);
        zulo_config_init(nullptr);
    }
};

// One private session for the whole test program, in ZULO_TEST_TMP/<name>.
class Session : public testing::Environment {
public:
    explicit Session(std::string name) : name_(std::move(name)) {}
    void SetUp() override;
    void TearDown() override { session().stop(); }
    static zulo::test::PwSession &session();

private:
    std::string name_;
};

// Counts of what the process holds: file descriptors, threads, resident
// memory, and heap in use (malloc's own count, steadier than RSS).
struct Resources {
    long fds = 0;
    long threads = 0;
    long rss_kb = 0;
    long heap_kb = 0;
    static Resources now();
    std::string text() const;
};

// True when a sanitizer replaces malloc: RSS and heap then grow with its
// quarantine and shadow, and its own leak check takes their place.
bool sanitized();

// Ends the program with a line: what did not return within seconds.
[[noreturn]] void hang(const char *what, double seconds);

// Runs f on a thread of its own and waits at most `seconds` for it. A call
// that does not return by then is a hang: the program ends at once with a
// line naming it, since a stuck thread cannot be taken back.
template <typename F> void returns_within(double seconds, const char *what, F f)
{
    std::atomic<bool> done{false};
    std::thread worker([&] {
        f();
        done = true;
    });
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (!done && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!done)
        hang(what, seconds);
    worker.join();
}

// Plays the test pattern into a client from a thread of its own, as a host
// does under the client's profile: lock-step profiles block in their gets,
// notif_callback and twin_cursor keep a few periods ahead of what played,
// and audio_format gets the pattern into its ring when the Host is made, so
// make it before the client starts. Every host call is timed.
class Host {
public:
    Host(zulopw_client *client, uint32_t profile, size_t pattern_frames);
    ~Host() { stop(); }
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    void start();
    void stop();

    // Waits until the stream ran `cycles` more cycles; false if it did not
    // within `seconds`.
    bool wait_cycles(uint64_t cycles, double seconds) const;

    const std::vector<int16_t> &pattern() const { return pattern_; }
    uint64_t blocks() const { return blocks_; }
    // Frames the library took (releases that returned 0); read it once the host stopped.
    uint64_t frames_sent() const { return frames_sent_; }
    uint64_t null_gets() const { return null_gets_; }
    double longest_call_ms() const { return longest_call_ns_ / 1e6; }

private:
    void run();
    void play_block();

    zulopw_client *client_;
    uint32_t profile_;
    int32_t fpc_;
    std::vector<int16_t> pattern_;
    size_t next_frame_ = 0;
    uint64_t frames_sent_ = 0;
    std::atomic<bool> running_{false};
    std::atomic<uint64_t> blocks_{0}, null_gets_{0};
    std::atomic<int64_t> longest_call_ns_{0};
    std::thread thread_;
};

inline zulopw_stats stats_of(const zulopw_client *client)
{
    zulopw_stats s;
    zulopw_get_stats(client, &s);
    return s;
}

// Sends standard output to /dev/null while it lives: the handshake profiles
// print a line at every cycle without audio. gtest's own lines would go
// there too, so the checks come after it ends.
class QuietStdout {
public:
    QuietStdout();
    ~QuietStdout();
    QuietStdout(const QuietStdout &) = delete;
    QuietStdout &operator=(const QuietStdout &) = delete;

private:
    int saved_;
};

// What a capture of an ongoing play heard: the host's pattern, channel by
// channel, and the frames recorded.
struct Heard {
    zulo::test::CaptureMatch match;
    size_t frames = 0;
    // The frames of the capture that were not the pattern in order (lost to
    // glitches, silence, or nothing played): its glitch figures.
    zulo::test::GlitchFigures glitches() const;
};

// Captures `seconds` of what reaches the sink and finds the host's pattern in it
// (ZULO_KEEP_WAV=1 keeps the file, <session dir>/<name>.wav, for a look).
Heard capture_pattern(const std::vector<int16_t> &pattern, double seconds, const std::string &name);

// pw-play's glitch figures for a play of `seconds` at 64 frames a cycle on
// the session, as the reference for a Heard of the same length.
zulo::test::GlitchFigures reference_glitches(double seconds);
// The reuse key of reference_glitches(1.0), which every profile's play of a
// second after a restart is bounded against (see within_reference).
inline const std::string kOneSecondReference = "reliability: a second at 64 frames";

// What the library printed: whether it holds text, and how often.
inline bool holds(const std::string &out, const char *text) { return out.find(text) != std::string::npos; }
inline size_t count_of(const std::string &out, const char *text)
{
    size_t n = 0;
    for (size_t at = 0; (at = out.find(text, at)) != std::string::npos; at++)
        n++;
    return n;
}

// Whole seconds from the environment variable, or the fallback.
long env_long(const char *name, long fallback);

} // namespace reliability
