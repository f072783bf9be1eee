/* SPDX-License-Identifier: MIT */
/*
 * A host of the full interface that reads and writes the library's data
 * objects: the configuration record through zulo_config, the active profile
 * in zuloexp_profile, the profile table and names, and the lock-step flag
 * buffer_ready while it plays under notif_spice. Linked with copy
 * relocations (non-PIE, and PIE from gcc) the executable's copies are the
 * objects, for the library too; linked without (clang's PIE) they are the
 * library's. It includes both headers, the full one first. Exits 0 only when
 * the library and the host saw the same objects. Built as PIE and as non-PIE
 * by scripts/ci/example.sh.
 */
#include <zuloton-pw/zuloton-pw.h>
#include <zuloton-pw/host.h>

#include <stdio.h>
#include <string.h>

static int failures;

static void check(int ok, const char *what)
{
    if (!ok) {
        printf("full-abi: FAILED: %s\n", what);
        failures++;
    }
}

int main(void)
{
    /* Filled by the library's constructor: in this program's view too. */
    check(zulo_config != NULL && zulo_config->profile == &zuloexp_profile,
          "the configuration does not point at this program's zuloexp_profile");
    check(zuloexp_profile == 3, "the library's constructor did not set this program's zuloexp_profile");
    check(zulo_experiment_dispatcher[3].get_sbuf != NULL && zulo_experiment_dispatcher[7].process != NULL,
          "the library filled a profile table this program does not see");
    check(strcmp(zuloexp_profile_name[5], "twin_cursor") == 0, "the profile names differ");

    /* The specified way to choose: write the objects. */
    zulo_config_init(NULL);
    zuloexp_profile = 2;
    zulo_config->fpc = 256;
    zulopw_client *c = zulopw_create("full-abi", NULL, NULL);
    if (!c)
        return 1;
    check(c->profile_id == 2 && c->format->fpc == 256, "the library did not see this program's writes");
    zulopw_destroy(c);

    zulo_config_init(NULL); /* notif_spice, whose turns go through buffer_ready */
    check(zuloexp_profile == 3, "zulo_config_init did not reach this program's zuloexp_profile");
    c = zulopw_create("full-abi", NULL, NULL);
    if (!c)
        return 1;
    const int rate = (int)c->format->info.rate, channels = (int)c->format->info.channels;
    long frame = 0, raised = 0, open_and_raised = 0;
    zulopw_start(c);
    while (frame < rate) {
        int16_t *out = (int16_t *)zulopw_get_buffer(c);
        if (!out)
            break;
        open_and_raised += __atomic_load_n(&buffer_ready, __ATOMIC_ACQUIRE) != 0;
        const int frames = zulopw_next_cycle_frames(c);
        for (int i = 0; i < frames; i++, frame++)
            for (int ch = 0; ch < channels; ch++)
                out[i * channels + ch] = (frame * 660 / rate) % 2 ? 6000 : -6000;
        zulopw_release_buffer(c, frames);
        raised += __atomic_load_n(&buffer_ready, __ATOMIC_ACQUIRE) != 0;
    }
    zulopw_destroy(c);
    check(frame >= rate, "the play under notif_spice ended early");
    check(raised > 0, "this program's buffer_ready never showed a release");
    check(open_and_raised == 0, "this program's buffer_ready was raised during a turn");
    printf("full-abi: %ld frames played; buffer_ready raised after %ld of the releases; the objects are shared: %s\n",
           frame, raised, failures ? "no" : "yes");
    return failures ? 1 : 0;
}
