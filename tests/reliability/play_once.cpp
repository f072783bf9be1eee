// SPDX-License-Identifier: MIT
// A host's whole life with the library, once per profile: create, start,
// play a tone for a moment, stop, destroy. scripts/ci/valgrind.sh runs it
// under memcheck on the private session, so every byte the library
// allocates must be freed by the destroy and no access may leave its
// blocks. Exits 0 when every profile played, 1 otherwise; one line per
// profile on standard error.
#include <zuloton-pw/zuloton-pw.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// One block of a 441 Hz square wave, continuing from frame `first`.
void write_block(int16_t *out, int32_t frames, int32_t channels, uint64_t first)
{
    for (int32_t i = 0; i < frames; i++)
        for (int32_t ch = 0; ch < channels; ch++)
            out[i * channels + ch] = ((first + uint64_t(i)) / 50) % 2 ? 8000 : -8000;
}

bool play(uint32_t profile, double seconds)
{
    zuloexp_profile = profile;
    zulopw_client *c = zulopw_create("reliability-play-once", nullptr, nullptr);
    if (!c)
        return false;
    const int32_t fpc = zulopw_format_period_fpc(c);
    const int32_t channels = int32_t(c->format->info.channels);
    if (profile == 1) // audio_format plays the loop (the whole allocation) as the host left it
        for (uint32_t frame = 0; frame + uint32_t(fpc) <= ZULOPW_LOOP_BYTES(c) / uint32_t(c->format->stride);
             frame += uint32_t(fpc))
            write_block(reinterpret_cast<int16_t *>(c->sbuf) + frame * uint32_t(channels), fpc, channels, frame);
    zulopw_start(c);
    uint64_t sent = 0;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        if (profile == 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        auto *at = static_cast<int16_t *>(zulopw_get_buffer(c));
        if (at) {
            write_block(at, fpc, channels, sent);
            zulopw_release_buffer(c, fpc);
            sent += uint64_t(fpc);
        }
        if (profile == 2 || profile == 5) // nothing paces these hosts but the clock
            std::this_thread::sleep_for(std::chrono::microseconds(1000000LL * fpc / 44100));
    }
    zulopw_stats stats;
    zulopw_get_stats(c, &stats);
    zulopw_stop(c);
    zulopw_destroy(c);
    fprintf(stderr, "play_once: %s: %llu cycles, %llu frames sent\n", zuloexp_name_by_profile(profile),
            (unsigned long long)stats.cycles, (unsigned long long)sent);
    return stats.cycles > 0;
}

} // namespace

int main()
{
    const char *env = getenv("ZULO_PLAY_S");
    const double seconds = env ? atof(env) : 1.0;
    bool all = true;
    for (uint32_t profile = 1; profile <= 5; profile++)
        all = play(profile, seconds) && all;
    return all ? 0 : 1;
}
