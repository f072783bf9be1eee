// SPDX-License-Identifier: MIT
// No PipeWire server for a unit test program: an empty runtime directory of
// its own, set before anything connects, so that a session the user runs is
// never reached and a creation that gets past its own checks fails to
// connect. A program registers it once:
//   testing::AddGlobalTestEnvironment(new zulo_test::NoServer);
#pragma once

#include <pipewire/pipewire.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace zulo_test {

class NoServer : public testing::Environment {
public:
    void SetUp() override
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "zulo-unit-runtime-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
        // Every other place PipeWire looks for its socket.
        for (const char *name : {"PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "PIPEWIRE_CORE", "USERPROFILE"})
            unsetenv(name);
        pw_init(nullptr, nullptr);
    }
    void TearDown() override { rmdir(dir_.c_str()); }

private:
    std::string dir_;
};

} // namespace zulo_test
