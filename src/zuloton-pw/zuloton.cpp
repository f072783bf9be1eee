// SPDX-License-Identifier: MIT
// The library's load-time constructor.
#include "zulo_internal.h"

__attribute__((constructor)) static void init(void)
{
    zulo::resolve_objects(); // before anything reaches a data object
    zulo::say("Initializing zuloton::pipewire");
    zuloexp_pw();
    zuloexp_callbacks();
    zulo_config_init(nullptr);
}
