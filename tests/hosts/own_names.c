/* SPDX-License-Identifier: MIT */
/*
 * A host with names of its own that the library exports too: its own
 * parse_json and process_sine (other types) and a global buffer_ready (a
 * 64-bit value), beside <zuloton-pw/host.h>. Each side must keep its own:
 * the library's configuration loader and sine tone stay the library's, its
 * lock-step flag is not this buffer_ready, and the host's calls and reads
 * reach the host's definitions. It plays one second under notif_spice (whose
 * turns go through the library's flag) and exits 0 only when all of that
 * held. Built as PIE and as non-PIE by scripts/ci/example.sh.
 *
 *   own_names CONFIG.json
 */
#define _GNU_SOURCE /* dladdr, RTLD_NOLOAD */
#include <zuloton-pw/host.h>

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

struct doc {
    int parsed;
};

static int parse_calls, sine_calls;

int parse_json(struct doc *doc, const char *text)
{
    doc->parsed = (int)strlen(text);
    parse_calls++;
    return 7;
}

double process_sine(double x)
{
    sine_calls++;
    return 2 * x;
}

#define PATTERN 0x0123456789abcdefLL
long long buffer_ready = PATTERN;

static int failures;

static void check(int ok, const char *what)
{
    if (!ok) {
        printf("own-names: FAILED: %s\n", what);
        failures++;
    }
}

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    zulo_config_init(argv[1]); /* sets fpc 128 through the library's own parse_json */
    check(parse_calls == 0, "the library's configuration loader called the host's parse_json");
    check(zulopw_format_period_fpc(NULL) == 128, "the configuration file was not applied");
    struct doc doc = {0};
    check(parse_json(&doc, "{}") == 7 && doc.parsed == 2 && parse_calls == 1,
          "the host's parse_json call did not reach the host's function");
    check(process_sine(1.5) == 3.0 && sine_calls == 1, "the host's process_sine call did not reach the host's");

    zulopw_client *c = zulopw_create("own-names", NULL, NULL);
    if (!c)
        return 1;
    const int rate = zulopw_get_rate(c), channels = zulopw_get_channels(c);
    long frame = 0;
    zulopw_start(c);
    while (frame < rate) {
        int16_t *out = zulopw_write_begin(c);
        if (!out)
            break;
        const int frames = zulopw_next_cycle_frames(c);
        for (int i = 0; i < frames; i++, frame++)
            for (int ch = 0; ch < channels; ch++)
                out[i * channels + ch] = (frame * 880 / rate) % 2 ? 6000 : -6000;
        zulopw_write_end(c, frames);
    }
    zulopw_destroy(c);
    check(frame >= rate, "the play under notif_spice ended early");
    check(buffer_ready == PATTERN, "the library wrote into the host's buffer_ready");

    /* The library's own table and flag, as the library's own definitions
     * hold them (a lookup within the library and its dependencies). */
    void *lib = dlopen("libzuloton-pw.so.0", RTLD_NOW | RTLD_NOLOAD);
    void *const *rows = lib ? (void *const *)dlsym(lib, "zulo_experiment_dispatcher") : NULL;
    check(rows != NULL, "the library's profile table was not found");
    if (rows) {
        void *sine = rows[7 * 16 + 2]; /* row 7's process slot */
        Dl_info where;
        check(sine != (void *)process_sine, "the library's table holds the host's process_sine");
        check(sine && dladdr(sine, &where) && strstr(where.dli_fname, "libzuloton-pw"),
              "the library's sine tone is not the library's own");
    }
    check(lib && dlsym(lib, "buffer_ready") != (void *)&buffer_ready, "the library's flag is the host's buffer_ready");
    check(sine_calls == 1, "the library called the host's process_sine");
    printf("own-names: %ld frames played; the host's parse_json, process_sine and buffer_ready stayed its own, and "
           "the library's its own: %s\n",
           frame, failures ? "no" : "yes");
    return failures ? 1 : 0;
}
