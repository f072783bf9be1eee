// SPDX-License-Identifier: MIT
// The library's load-time constructor.
#include "zulo_internal.h"

__attribute__((constructor)) static void init(void)
{
    puts("Initializing zuloton::pipewire");
    zuloexp_pw();
    zuloexp_callbacks();
    zulo_config_init(nullptr);
}
