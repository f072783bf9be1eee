/* SPDX-License-Identifier: MIT */
/*
 * Both headers together, the host's first: one definition of every record
 * and of the client's type, whatever the order (full_abi_objects.c has the
 * other). Compiled as C and C++ by scripts/ci/example.sh.
 */
#include <zuloton-pw/host.h>
#include <zuloton-pw/zuloton-pw.h>

int main(void)
{
    zulopw_stats stats;
    zulopw_timing timing;
    zulopw_client *client = NULL;
    zulo_config_init(NULL);
    zulopw_get_stats(client, &stats);
    return zulopw_get_timing(client, &timing) + zulopw_get_rate(client) + (zulo_config->rate != 44100) +
           (zulopw_write_begin(client) != NULL);
}
