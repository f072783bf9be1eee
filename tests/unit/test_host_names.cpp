// SPDX-License-Identifier: MIT
// A host whose own code defines a function named like one of the library's
// exports: the host's calls reach its own, the library's calls its own, the
// load-time constructor's included.
#include <zuloton-pw/zuloton-pw.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {
int host_parse_calls = 0; // constant-initialised: counts calls made before main too
}

// The host's own parse_json (a common name in a game's code). Its result
// tells it apart from the library's, which returns 0 or 1.
int parse_json(const char *)
{
    host_parse_calls++;
    return 42;
}

namespace {

std::string write_config(const char *json)
{
    char path[] = "/tmp/zulo-host-names-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return {};
    const ssize_t n = write(fd, json, strlen(json));
    close(fd);
    return n == ssize_t(strlen(json)) ? path : "";
}

TEST(HostDefinesParseJson, EachSideKeepsItsOwn)
{
    EXPECT_EQ(host_parse_calls, 0) << "the library's constructor called the host's parse_json";
    const std::string path = write_config(R"({"audio":{"fpc":256,"profile":"twin_cursor"}})");
    ASSERT_FALSE(path.empty());
    zulo_config_init(path.c_str());
    EXPECT_EQ(host_parse_calls, 0) << "zulo_config_init called the host's parse_json";
    ASSERT_NE(zulo_config, nullptr);
    EXPECT_EQ(zulo_config->fpc, 256) << "the file's configuration was not applied";
    EXPECT_STREQ(zuloexp_name_by_profile(zuloexp_profile), "twin_cursor");
    EXPECT_EQ(parse_json(path.c_str()), 42) << "the host's own call must reach its own function";
    EXPECT_EQ(host_parse_calls, 1);
    zulo_config_init(nullptr);
    unlink(path.c_str());
}

} // namespace
