// SPDX-License-Identifier: MIT
// The configuration's fpc for the client records made while it lives (a
// longer period gives the realtime side's quarter-period wait room above
// scheduling noise); the defaults again afterwards.
#pragma once

#include <zuloton-pw/zuloton-pw.h>

struct ConfigFpc {
    explicit ConfigFpc(int32_t fpc)
    {
        zulo_config_init(nullptr);
        zulo_config->fpc = fpc;
        __atomic_store_n(&buffer_ready, 0, __ATOMIC_SEQ_CST);
    }
    ~ConfigFpc() { zulo_config_init(nullptr); }
    ConfigFpc(const ConfigFpc &) = delete;
    ConfigFpc &operator=(const ConfigFpc &) = delete;
};
