/* SPDX-License-Identifier: MIT */
/*
 * A game loop's audio: a fixed 60 Hz update loop of the host's own, paced on
 * the monotonic clock, that never waits for the audio. It plays under
 * notif_callback, where a cycle takes whatever is pending and nothing waits
 * for the host. Each tick it reads how much audio is still pending
 * (zulopw_pending_frames) and tops it up to a reserve that lasts until the
 * next tick: one tick's worth, two of the graph's cycles (a cycle takes its
 * whole demand at once) and 4 ms for a late wake-up. At the end it prints
 * the reserve it found before each top-up.
 *
 *   game_loop [seconds]      (default 10)
 */
#include <zuloton-pw/host.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#define TICKS_PER_SECOND 60

static double now_s(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + t.tv_nsec / 1e9;
}

int main(int argc, char **argv)
{
    const double seconds = argc > 1 ? atof(argv[1]) : 10.0;
    zulo_config_init(NULL);
    if (zulo_config_set_profile("notif_callback") != 0)
        return 1;
    zulopw_client *c = zulopw_create("game-loop", NULL, NULL);
    if (!c)
        return 1; /* the library printed why */
    const int rate = zulopw_get_rate(c);
    const int channels = zulopw_get_channels(c);
    const int tick_frames = rate / TICKS_PER_SECOND;
    const double notes[] = {261.63, 329.63, 392.00, 523.25}; /* the game's music: an arpeggio */
    double phase = 0;
    long frame = 0, ticks = 0, skipped = 0, measured = 0;
    int low = rate, high = 0;
    double sum = 0;

    zulopw_start(c);
    struct timespec wake;
    clock_gettime(CLOCK_MONOTONIC, &wake);
    const double start = now_s();
    while (now_s() - start < seconds) {
        /* ... the game's own update would run here ... */

        const int pending = zulopw_pending_frames(c);
        const int reserve = tick_frames + 2 * zulopw_next_cycle_frames(c) + rate / 250;
        if (ticks > TICKS_PER_SECOND) { /* past the first second, while the graph settles */
            low = pending < low ? pending : low;
            high = pending > high ? pending : high;
            sum += pending;
            measured++;
        }
        int16_t *out = zulopw_write_begin(c);
        if (out) {
            const int n = pending < reserve ? reserve - pending : 0;
            for (int i = 0; i < n; i++, frame++) {
                const double f = notes[frame * 8 / rate % 4];
                const double t = (double)frame / rate;
                const double fade = fmin(1.0, fmin(t, seconds - t) / 0.05);
                phase = fmod(phase + 2.0 * M_PI * f / rate, 2.0 * M_PI);
                for (int ch = 0; ch < channels; ch++)
                    out[i * channels + ch] = (int16_t)(9000.0 * fmax(fade, 0.0) * sin(phase));
            }
            zulopw_write_end(c, n);
        } else {
            skipped++; /* the server is away: the game goes on, the library reconnects */
        }

        ticks++;
        wake.tv_nsec += 1000000000L / TICKS_PER_SECOND;
        if (wake.tv_nsec >= 1000000000L) {
            wake.tv_sec++;
            wake.tv_nsec -= 1000000000L;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, NULL);
    }
    zulopw_stop(c);

    zulopw_stats st;
    zulopw_get_stats(c, &st);
    if (measured > 0)
        printf("game-loop: %ld ticks; reserve before a top-up: lowest %.1f ms, mean %.1f ms, highest %.1f ms\n",
               ticks, 1000.0 * low / rate, 1000.0 * sum / measured / rate, 1000.0 * high / rate);
    printf("game-loop: %llu frames played in %llu cycles, %llu frames of silence inserted, %ld ticks without "
           "a position\n",
           (unsigned long long)st.frames_played, (unsigned long long)st.cycles,
           (unsigned long long)st.silence_frames, skipped);
    zulopw_destroy(c);
    return 0;
}
