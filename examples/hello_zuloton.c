/* SPDX-License-Identifier: MIT */
/*
 * A complete zuloton-pw host: two seconds of an A major chord through the
 * default profile (notif_spice), then the library's counters. notif_spice's
 * get spins while it waits for the host's turn, so this host keeps a core
 * busy while it plays; game_loop.c is a host that must not.
 *
 * Against an installed zuloton-pw, either of:
 *   make                                          (pkg-config; into build/)
 *   cmake -S . -B build && cmake --build build    (find_package)
 */
#include <zuloton-pw/host.h>

#include <math.h>
#include <stdio.h>

int main(void)
{
    zulo_config_init(NULL); /* the defaults; or the path of a JSON file */
    zulopw_client *c = zulopw_create("hello-zuloton", NULL, NULL);
    if (!c)
        return 1; /* no PipeWire, or a configuration it refuses: the library printed why */

    const int rate = zulopw_get_rate(c);
    const int channels = zulopw_get_channels(c);
    const double notes[] = {440.0, 554.37, 659.25};
    const long total = 2L * rate;
    long frame = 0;

    zulopw_start(c);
    while (frame < total) {
        /* Under notif_spice the get waits for the host's turn, which comes
         * when the pending audio falls short of what the next cycle takes.
         * The position has room for one second; this host writes what the
         * next cycle takes, whatever rate and quantum the graph runs. */
        int16_t *out = zulopw_write_begin(c);
        if (!out)
            break; /* stopped, or the server is gone */
        const int block = zulopw_next_cycle_frames(c);
        const int n = total - frame < block ? (int)(total - frame) : block;
        for (int i = 0; i < n; i++, frame++) {
            const double t = (double)frame / rate;
            const double fade = fmin(1.0, fmin(t, 2.0 - t) / 0.05); /* no click at either end */
            double s = 0;
            for (int k = 0; k < 3; k++)
                s += sin(2.0 * M_PI * notes[k] * t);
            for (int ch = 0; ch < channels; ch++)
                out[i * channels + ch] = (int16_t)(7000.0 * fade * s);
        }
        zulopw_write_end(c, n);
    }
    zulopw_stop(c);

    zulopw_stats st;
    zulopw_get_stats(c, &st);
    printf("hello-zuloton: %llu frames played in %llu cycles, %llu frames of silence inserted\n",
           (unsigned long long)st.frames_played, (unsigned long long)st.cycles,
           (unsigned long long)st.silence_frames);
    zulopw_destroy(c);
    return frame == total ? 0 : 1;
}
