// SPDX-License-Identifier: MIT
// The direct path's cycle, waiting for the host's send: a short spin first.
// A realtime host answers its turn within a few tens of microseconds (its
// own wake-up, the get, its copy, the send). A cycle that sleeps meanwhile
// adds its own wake-up on top (about 20 µs measured, as much again at the
// p90), and the host's send a system call to wake it: the cycle spins that
// long instead, and sleeps only for a host slower than that.
#include "zulo_internal.h"

#include <unistd.h>

namespace {

// How long a cycle spins before it sleeps: what a realtime host's turn
// takes at its p90 and a little more, within the cycle's own bound.
constexpr int64_t spin_ns = 60000;

// On a single processor the host could not run while the cycle spins.
const bool spin_pays = sysconf(_SC_NPROCESSORS_ONLN) > 1;

} // namespace

void zulo::direct_spin_for_send(zulopw_client *client, int32_t sends, int64_t deadline_ns)
{
    if (!spin_pays)
        return;
    const int64_t now = zulo::monotonic_ns();
    const int64_t until = now + spin_ns < deadline_ns ? now + spin_ns : deadline_ns;
    // While the cycle spins a send needs no wake (direct_cycle_waiting 2).
    __atomic_store_n(&client->direct_cycle_waiting, 2, __ATOMIC_SEQ_CST);
    for (unsigned turn = 0; __atomic_load_n(&client->direct_sends, __ATOMIC_SEQ_CST) == sends; turn++) {
        if ((turn & 63) == 0 && (zulo::monotonic_ns() >= until || zulo::load_relaxed(&client->stopping)))
            break;
        cpu_relax();
    }
    // Sleeping from here on: a send after this store wakes the cycle, and one
    // before it is seen by the cycle's look at direct_sends.
    __atomic_store_n(&client->direct_cycle_waiting, 1, __ATOMIC_SEQ_CST);
}
