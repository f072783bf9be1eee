/* SPDX-License-Identifier: MIT */
/*
 * The pull mode: the stream's realtime thread calls the mixer for exactly
 * the frames of the cycle it is about to play, as an SDL audio callback or a
 * cubeb data callback is called. No audio thread of the host's, no waiting:
 * the latency of a stream that writes in its own callback. The mixer runs
 * within the graph's cycle, so it only computes: no allocation, no lock, no
 * I/O. The main thread reads the timing now and then, and the stats at the
 * end.
 *
 *   pull_mode [seconds]      (default 5)
 */
#include <zuloton-pw/host.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

struct mixer {
    int rate, channels;
    long frames, end;  /* frames written so far, frames to play */
    double phase;
};

/* Realtime thread: writes `frames` frames of a chord at `out` (the client's
 * format: interleaved 16-bit samples, `channels` a frame). */
static int32_t mix(void *data, void *out, int32_t frames)
{
    struct mixer *m = data;
    int16_t *samples = out;
    for (int32_t i = 0; i < frames; i++, m->frames++) {
        const double t = (double)m->frames / m->rate;
        const double fade = fmax(0.0, fmin(1.0, fmin(t, (double)(m->end - m->frames) / m->rate) / 0.05));
        m->phase += 2.0 * M_PI * 220.0 / m->rate;
        const double v = 6000.0 * fade * (sin(m->phase) + sin(m->phase * 1.25) + sin(m->phase * 1.5));
        for (int ch = 0; ch < m->channels; ch++)
            samples[i * m->channels + ch] = (int16_t)v;
    }
    return frames;
}

int main(int argc, char **argv)
{
    const double seconds = argc > 1 ? atof(argv[1]) : 5.0;
    zulo_config_init(NULL);
    zulopw_client *c = zulopw_create("pull-mode", NULL, NULL);
    if (!c)
        return 1; /* the library printed why */
    struct mixer m = {zulopw_get_rate(c), zulopw_get_channels(c), 0, 0, 0.0};
    m.end = (long)(seconds * m.rate);
    if (zulopw_set_fill_callback(c, mix, &m) != 0) /* before the start */
        return 1;
    zulopw_start(c);

    double delay_ms = 0;
    int readings = 0;
    for (int tick = 0; tick < (int)(seconds * 10); tick++) {
        struct timespec pause = {0, 100000000L};
        nanosleep(&pause, NULL);
        zulopw_timing t;
        if (zulopw_get_timing(c, &t) == 0) { /* -EAGAIN before the first cycle */
            delay_ms += t.delay_ns / 1e6;
            readings++;
        }
    }
    zulopw_stop(c);

    zulopw_stats st;
    zulopw_get_stats(c, &st);
    printf("pull-mode: %llu frames played in %llu cycles, %llu frames of silence, %llu short fills; mean delay "
           "%.2f ms\n",
           (unsigned long long)st.frames_played, (unsigned long long)st.cycles,
           (unsigned long long)st.silence_frames, (unsigned long long)st.host_short,
           readings ? delay_ms / readings : 0.0);
    zulopw_destroy(c);
    return 0;
}
