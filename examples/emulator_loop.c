/* SPDX-License-Identifier: MIT */
/*
 * An emulator's audio: the emulated machine makes exactly 735 frames of
 * 44100 Hz stereo per video frame at 60 Hz, whatever the graph takes, and
 * cannot make more or less on demand. Each tick it releases them under
 * notif_callback; a cap of three ticks (zulopw_set_max_pending) keeps the
 * pending audio from growing after a stall, when the emulator runs the ticks
 * it missed back to back and their audio would otherwise play seconds late.
 * After each release it reads the timing (zulopw_get_timing): how long until
 * the tick's first frame is heard, what a host sets against the time its
 * picture is shown. Every few seconds it stalls for 500 ms, as a
 * loaded machine or a disk access would. At the end it prints the pending
 * audio and the delay it read, and the frames the cap dropped.
 *
 *   emulator_loop [seconds] [stall every N seconds]      (default 10, 3)
 */
#include <zuloton-pw/host.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#define TICKS_PER_SECOND 60
#define TICK_FRAMES 735 /* 44100 / 60 */
#define CAP_TICKS 3

static long long now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void sleep_until(long long ns)
{
    struct timespec t = {(time_t)(ns / 1000000000LL), (long)(ns % 1000000000LL)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, NULL);
}

int main(int argc, char **argv)
{
    const double seconds = argc > 1 ? atof(argv[1]) : 10.0;
    const double stall_every = argc > 2 ? atof(argv[2]) : 3.0;
    zulo_config_init(NULL); /* 44100 Hz stereo, the emulated machine's rate */
    if (zulo_config_set_profile("notif_callback") != 0)
        return 1;
    zulopw_client *c = zulopw_create("emulator-loop", NULL, NULL);
    if (!c)
        return 1; /* the library printed why */
    const int channels = zulopw_get_channels(c);
    if (zulopw_set_max_pending(c, CAP_TICKS * TICK_FRAMES) != 0)
        return 1;

    const long ticks = (long)(seconds * TICKS_PER_SECOND);
    const long stall_ticks = (long)(stall_every * TICKS_PER_SECOND);
    double phase = 0;
    long frame = 0, measured = 0, without_position = 0;
    int most_pending = 0;
    long long most_delay = 0, sum_delay = 0;

    zulopw_start(c);
    const long long start = now_ns();
    for (long tick = 0; tick < ticks; tick++) {
        sleep_until(start + tick * 1000000000LL / TICKS_PER_SECOND); /* at once when behind */
        if (stall_ticks > 0 && tick > 0 && tick % stall_ticks == 0)
            sleep_until(now_ns() + 500000000LL); /* a stall: the ticks it missed follow back to back */

        /* ... the emulated machine runs one video frame here ... */

        int16_t *out = zulopw_write_begin(c);
        if (!out) {
            without_position++; /* the server is away: the machine runs on */
            continue;
        }
        for (int i = 0; i < TICK_FRAMES; i++, frame++) {
            /* The machine's sound chip: a square wave that steps every half second. */
            const double f = 220.0 * (1 + frame / 22050 % 3);
            phase = fmod(phase + f / 44100.0, 1.0);
            for (int ch = 0; ch < channels; ch++)
                out[i * channels + ch] = phase < 0.5 ? 6000 : -6000;
        }
        zulopw_write_end(c, TICK_FRAMES);
        /* After the release, since the cap may drop older frames at it:
         * delay_ns is for the frame after this tick, so the tick's first
         * frame is heard one tick earlier. A host delays its picture by as
         * much, or catches up by dropping frames. */
        zulopw_timing t;
        if (zulopw_get_timing(c, &t) == 0 && tick > TICKS_PER_SECOND) {
            const long long heard_in = t.delay_ns - TICK_FRAMES * 1000000000LL / 44100;
            most_pending = t.pending_frames > most_pending ? t.pending_frames : most_pending;
            most_delay = heard_in > most_delay ? heard_in : most_delay;
            sum_delay += heard_in;
            measured++;
        }
    }
    zulopw_stop(c);

    zulopw_stats st;
    zulopw_get_stats(c, &st);
    if (measured > 0)
        printf("emulator-loop: %ld ticks of %d frames; after a release: pending at most %d frames (cap %d); a tick "
               "heard %.1f ms later on average, at most %.1f ms\n",
               ticks, TICK_FRAMES, most_pending, CAP_TICKS * TICK_FRAMES, sum_delay / 1e6 / measured,
               most_delay / 1e6);
    printf("emulator-loop: %llu frames played, %llu dropped by the cap, %llu frames of silence inserted, %ld "
           "ticks without a position\n",
           (unsigned long long)st.frames_played, (unsigned long long)st.capped_frames,
           (unsigned long long)st.silence_frames, without_position);
    zulopw_destroy(c);
    return 0;
}
