// SPDX-License-Identifier: MIT
// The library's exported data objects, as the library itself reaches them.
// Not installed.
#pragma once

#include <zuloton-pw/zuloton-pw.h>

namespace zulo {

// One pointer per exported object. They start at the library's own
// storage; at load resolve_objects() moves one to the host's copy where the
// host's executable uses that object of ours through a copy relocation (the
// copy is then the object, which the host reads and writes). A same-named
// object the host defines for itself is left to the host.
struct Objects {
    zulo_config_record **config;
    uint32_t *profile;
    const char *const *profile_name;
    zuloexp_entry *dispatcher;
    int32_t *buffer_ready;
    pthread_cond_t *buffer_signal;
};
extern Objects objects;

// Run first by the load-time constructor, before any object is used.
void resolve_objects();

} // namespace zulo
