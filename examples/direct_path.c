/* SPDX-License-Identifier: MIT */
/*
 * The direct path: a host thread writes straight into the stream's own
 * buffers. Each cycle hands the host its turn (zulopw_use_direct_path) and,
 * while the host is parked in zulopw_wait_sbuf_spoofed_loop, waits up to a quarter
 * period for its buffer, which then plays in that same cycle. The host
 * thread runs at realtime priority (where the system grants it) and fills
 * from audio it has ready: the turn is no time to decode. At the end it
 * prints what the library counted.
 *
 *   direct_path [seconds]    (default 5)
 */
#include <zuloton-pw/host.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    const double seconds = argc > 1 ? atof(argv[1]) : 5.0;
    zulo_config_init(NULL);
    zulopw_client *c = zulopw_create("direct-path", NULL, NULL);
    if (!c)
        return 1; /* the library printed why */
    const int rate = zulopw_get_rate(c);
    const int channels = zulopw_get_channels(c);
    const long end = (long)(seconds * rate);
    long frame = 0;
    double phase = 0;

    zulopw_use_direct_path(c); /* before the start */
    const int priority = zulopw_acquire_realtime(c); /* the turn lasts a quarter period at most */
    zulopw_start(c);
    while (frame < end) {
        const int32_t turn = zulopw_wait_sbuf_spoofed_loop(c, 100);
        if (turn == -2) { /* the stream is lost; the client reconnects */
            usleep(10000);
            continue;
        }
        if (turn < 0) /* stopped or destroyed */
            break;
        if (turn == 0) /* no cycle for 100 ms */
            continue;
        int16_t *p = zulopw_get_sbuf_spoofed_loop(c, (uint32_t)zulopw_next_cycle_frames(c));
        if (!p)
            continue;
        /* The get noted this buffer's demand: what the cycle takes. */
        const uint32_t frames = (uint32_t)zulopw_next_cycle_frames(c);
        for (uint32_t i = 0; i < frames; i++, frame++) {
            const double t = (double)frame / rate;
            const double fade = fmax(0.0, fmin(1.0, fmin(t, (double)(end - frame) / rate) / 0.05));
            phase += 2.0 * M_PI * 330.0 / rate;
            for (int ch = 0; ch < channels; ch++)
                p[i * (uint32_t)channels + (uint32_t)ch] = (int16_t)(9000.0 * fade * sin(phase));
        }
        zulopw_send_sbuf_spoofed_loop(c, frames);
    }
    zulopw_timing t;
    const int timed = zulopw_get_timing(c, &t);
    if (priority > 0)
        zulopw_drop_realtime(c);
    zulopw_stop(c);

    zulopw_stats st;
    zulopw_get_stats(c, &st);
    printf("direct-path: %llu frames played in %llu cycles, %llu frames of silence, %llu late turns; delay at the "
           "end %.2f ms\n",
           (unsigned long long)st.frames_played, (unsigned long long)st.cycles,
           (unsigned long long)st.silence_frames, (unsigned long long)st.host_late,
           timed == 0 ? t.delay_ns / 1e6 : 0.0);
    zulopw_destroy(c);
    return 0;
}
