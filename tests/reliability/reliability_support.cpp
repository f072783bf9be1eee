// SPDX-License-Identifier: MIT
#include "reliability_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace reliability {

namespace {

// Runs the shared session, plays a pattern into a client, and measures both the result and the
// process around it. Session::SetUp must come first, because captures and reference runs use the
// session it starts. A Host fills the client's buffers from its own thread and times its calls
// into the library; capture_pattern then records the output and matches it against the same
// pattern. Process figures are read from /proc and malloc, where a directory that cannot be opened
// counts as -1.
long entries(const char *dir)
{
    DIR *d = opendir(dir);
    if (!d)
        return -1;
    long n = 0;
    while (dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n - (strcmp(dir, "/proc/self/fd") == 0); // the listing's own descriptor
}

// Keeps a maximum without a lock. A failed exchange reloads seen, so the loop ends either when ns
// is stored or when another thread has stored a value at least as long.
void note_call(std::atomic<int64_t> &longest, Clock::time_point begin)
{
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - begin).count();
    int64_t seen = longest.load();
    while (ns > seen && !longest.compare_exchange_weak(seen, ns)) {
    }
}

} // namespace

zulo::test::PwSession &Session::session()
{
    // Built on the first call and shared from then on by SetUp, TearDown and the captures.
    static zulo::test::PwSession s;
    return s;
}

void Session::SetUp()
{
    try {
        session().start(std::string(ZULO_TEST_TMP) + "/" + name_);
    } catch (const std::exception &e) {
        // FAIL returns from SetUp, so the warm-up client is not created without a session.
        FAIL() << "the private session did not start: " << e.what();
    }
    // One client's whole life first: what the process keeps from it for good
    // (PipeWire's plugins, a sanitizer's own thread) is then part of every
    // test's baseline.
    QuietStdout quiet;
    if (zulopw_client *c = zulopw_create("reliability-warm-up", nullptr, nullptr)) {
        zulopw_start(c);
        zulopw_stop(c);
        zulopw_destroy(c);
    }
}

Resources Resources::now()
{
    Resources r;
    r.fds = entries("/proc/self/fd");
    r.threads = entries("/proc/self/task");
    long pages = 0, resident = 0;
    // The second field of statm is the resident size in pages: 2500 pages of 4096 bytes give 10000
    // kB. If the read fails, rss_kb stays 0.
    if (std::ifstream statm("/proc/self/statm"); statm >> pages >> resident)
        r.rss_kb = resident * (sysconf(_SC_PAGESIZE) / 1024);
    const struct mallinfo2 m = mallinfo2();
    // Blocks that malloc maps separately are missing from uordblks, so hblkhd is added to cover
    // large allocations.
    r.heap_kb = long((m.uordblks + m.hblkhd) / 1024);
    return r;
}

std::string Resources::text() const
{
    return std::to_string(fds) + " fds, " + std::to_string(threads) + " threads, " + std::to_string(rss_kb) +
           " kB resident, " + std::to_string(heap_kb) + " kB heap";
}

// The __has_feature test is nested because a compiler without that macro could not parse its call
// in the same condition.
bool sanitized()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

void hang(const char *what, double seconds)
{
    fprintf(stderr, "HANG: %s did not return within %.1f s\n", what, seconds);
    // _exit does not flush stdio buffers, so pending output has to be written out here. It also
    // skips destructors and exit handlers, which could wait on the stuck thread.
    fflush(nullptr);
    _exit(3);
}

Host::Host(zulopw_client *client, uint32_t profile, size_t pattern_frames)
    : client_(client), profile_(profile), fpc_(zulopw_format_period_fpc(client)),
      pattern_(zulo::test::make_pattern(pattern_frames, client->format->info.channels, profile))
{
    if (profile_ == 1) { // audio_format: the host's audio is the loop itself, from the start position on
        const size_t loop = ZULOPW_LOOP_BYTES(client_);
        // Playback starts one period before the end of capacity, so the pattern is copied in two
        // parts. With a loop of 16000 bytes, a start of 12000 and a long enough pattern, 4000
        // bytes go to the end and the next 12000 to the front.
        const size_t start = client_->capacity - size_t(fpc_ * client_->format->stride);
        const size_t bytes = std::min(loop, pattern_.size() * sizeof(int16_t));
        const size_t first = std::min(bytes, loop - start);
        const auto *from = reinterpret_cast<const uint8_t *>(pattern_.data());
        memcpy(client_->sbuf + start, from, first);
        memcpy(client_->sbuf, from + first, bytes - first);
    }
}

void Host::start()
{
    // Set before the thread exists, since run() would otherwise see false and return at once.
    running_ = true;
    thread_ = std::thread([this] { run(); });
}

void Host::stop()
{
    running_ = false;
    // A second stop, or one without a start, finds nothing to join; the destructor relies on this.
    // The join also makes the non-atomic frames_sent_ readable by the caller.
    if (thread_.joinable())
        thread_.join();
}

bool Host::wait_cycles(uint64_t cycles, double seconds) const
{
    // The target is relative to the count at entry, so cycles that ran earlier do not satisfy the
    // wait.
    const uint64_t target = stats_of(client_).cycles + cycles;
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (stats_of(client_).cycles < target) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void Host::play_block()
{
    auto begin = Clock::now();
    auto *at = static_cast<int16_t *>(zulopw_get_buffer(client_));
    note_call(longest_call_ns_, begin);
    if (!at) {
        // next_frame_ has not moved yet, so the retry offers the same part of the pattern.
        null_gets_++;
        std::this_thread::sleep_for(std::chrono::milliseconds(1)); // a host retries a moment later
        return;
    }
    const size_t channels = client_->format->info.channels;
    for (int32_t i = 0; i < fpc_; i++) {
        memcpy(at + i * channels, &pattern_[next_frame_ * channels], channels * sizeof(int16_t));
        // Wraps by whole frames, so the pattern repeats without swapping channels: in a pattern of
        // 1000 frames, 999 is followed by 0.
        next_frame_ = (next_frame_ + 1) % (pattern_.size() / channels);
    }
    begin = Clock::now();
    const intptr_t released = zulopw_release_buffer(client_, fpc_);
    note_call(longest_call_ns_, begin);
    if (released == 0) // refused (the stream was lost meanwhile): the block is not the library's
        frames_sent_ += uint64_t(fpc_);
    blocks_++;
}

void Host::run()
{
    while (running_) {
        const auto begin = Clock::now();
        const zulopw_stats s = stats_of(client_);
        note_call(longest_call_ns_, begin);
        switch (profile_) {
        case 3:
        case 4: // lock-step: the get waits for the cycle's answer
            play_block();
            break;
        // The bound is inclusive: with 441 frames a period, a block still goes out at a lead of
        // 1764 frames and raises it to 2205.
        case 2:
        case 5: // no waiting in the library: keep four periods ahead of the stream
            // Audio dropped at a server's loss never plays.
            if (frames_sent_ <= s.frames_played + s.dropped_frames + uint64_t(4 * fpc_))
                play_block();
            else
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            break;
        // Profile 1 already has its audio in the loop, so this thread only keeps timing the stats
        // call.
        default:
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

QuietStdout::QuietStdout()
{
    // Text buffered before the switch still goes to the old output. The switch is made on the
    // descriptor, so it also covers writes that bypass stdio.
    fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, STDOUT_FILENO);
    close(null);
}

QuietStdout::~QuietStdout()
{
    // Text still buffered must reach /dev/null before the saved descriptor comes back, or it would
    // show up in the real output.
    fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
}

zulo::test::GlitchFigures Heard::glitches() const
{
    zulo::test::GlitchFigures g = match.glitches();
    // The counts are unsigned, so a match longer than the capture gives 0 rather than wrapping.
    // 44100 frames with 44000 matched give 100 lost.
    g.lost = frames > match.matched() ? frames - match.matched() : 0;
    g.silence = 0; // counted among the frames not heard
    return g;
}

Heard capture_pattern(const std::vector<int16_t> &pattern, double seconds, const std::string &name)
{
    zulo::test::PwSession &s = Session::session();
    const std::string wav = s.dir() + "/" + name + ".wav";
    s.capture(wav, seconds);
    const zulo::test::Wav captured = zulo::test::read_wav(wav);
    if (!getenv("ZULO_KEEP_WAV")) std::remove(wav.c_str());
    return {zulo::test::match_channels(pattern, captured.samples, captured.channels), captured.frames()};
}

zulo::test::GlitchFigures reference_glitches(double seconds)
{
    zulo::test::GlitchFigures g = zulo::test::reference_glitches(
        Session::session(), zulo::test::make_pattern(size_t(seconds * 44100), 2), 44100, 2, Session::session().dir(),
        64);
    // For example, 30 lost and 12 silent frames become 42 lost and 0 silent.
    g.lost += g.silence; // as Heard counts them
    g.silence = 0;
    return g;
}

long env_long(const char *name, long fallback)
{
    const char *value = getenv(name);
    // An empty variable counts as unset. Parsing is decimal and stops at the first other
    // character, so "30s" gives 30.
    return value && *value ? strtol(value, nullptr, 10) : fallback;
}

} // namespace reliability
