// SPDX-License-Identifier: MIT
#include "sink_list.h"

#include "exit_status.h"

#include <zuloton-pw/zuloton-pw.h>

#include <cstdio>
#include <cstring>

int list_sinks()
{
    // The lambda captures nothing, so it can be passed as a plain callback; it prints one row per
    // sink, with an asterisk before the default one.
    const int n = zulopw_list_sinks(
        [](const zulopw_sink *s, void *) {
            printf("%c %4u  %-32s %2u ch %6u Hz  %s\n", s->is_default ? '*' : ' ', s->id, s->name, s->channels,
                   s->rate, s->description);
        },
        nullptr);
    if (n < 0) {
        fprintf(stderr, "zuloplay: no list of sinks: %s (is a PipeWire server running?)\n", strerror(-n));
        return exit_no_client;
    }
    // An empty list is still a success: the note goes to standard error and standard output stays
    // empty.
    if (n == 0)
        fprintf(stderr, "zuloplay: the server has no sink\n");
    return exit_played;
}
