// SPDX-License-Identifier: MIT
// One version everywhere: the header's macros, the loaded library, the
// pkg-config file and the CMake package all carry the project's version.
#include <zuloton-pw/zuloton-pw.h>

#include "text_pattern.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Holds every place that states the version against ZULO_PROJECT_VERSION, and checks the
// comparison macro at compile time. The two package files are read whole as text and the version
// is cut out by a pattern. An unreadable file is reported here and yields an empty text, so the
// comparison that follows fails as well.
std::string text_of(const char *path)
{
    std::ifstream in(path);
    EXPECT_TRUE(in) << path;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Returns the first capture group, so the pattern must contain one; no match gives an empty
// string.
std::string first_match(const std::string &text, const char *pattern)
{
    const std::vector<std::string> m = zulo::test::TextPattern(pattern).search(text);
    return m.empty() ? "" : m[1];
}

TEST(Version, HeaderLibraryPkgConfigAndCMakePackageAgree)
{
    const std::string macros = std::to_string(ZULOTON_PW_VERSION_MAJOR) + "." +
                               std::to_string(ZULOTON_PW_VERSION_MINOR) + "." +
                               std::to_string(ZULOTON_PW_VERSION_PATCH);
    EXPECT_EQ(macros, ZULO_PROJECT_VERSION);
    EXPECT_STREQ(ZULOTON_PW_VERSION, ZULO_PROJECT_VERSION);
    EXPECT_STREQ(zulopw_get_library_version(), ZULO_PROJECT_VERSION);
    // The leading newline ties the match to the start of a line.
    EXPECT_EQ(first_match(text_of(ZULO_PC_FILE), R"(\nVersion: (\S+))"), ZULO_PROJECT_VERSION);
    // The backslashes before the quotes are needed: a bare quote right after a closing parenthesis
    // would end the raw string.
    EXPECT_EQ(first_match(text_of(ZULO_CMAKE_VERSION_FILE), R"(set\(PACKAGE_VERSION \"([^\"]+)\"\))"),
              ZULO_PROJECT_VERSION);
}

TEST(Version, CheckMacroComparesMajorMinorPatch)
{
    // These checks fail the build, not the run. For a version 1.2.3, asking for 1.3.0 must be
    // false although its patch is lower.
    static_assert(ZULOTON_PW_CHECK_VERSION(ZULOTON_PW_VERSION_MAJOR, ZULOTON_PW_VERSION_MINOR,
                                           ZULOTON_PW_VERSION_PATCH),
                  "the version itself");
    static_assert(ZULOTON_PW_CHECK_VERSION(0, 0, 0), "anything is at least 0.0.0");
    static_assert(!ZULOTON_PW_CHECK_VERSION(ZULOTON_PW_VERSION_MAJOR + 1, 0, 0), "a newer major");
    static_assert(!ZULOTON_PW_CHECK_VERSION(ZULOTON_PW_VERSION_MAJOR, ZULOTON_PW_VERSION_MINOR + 1, 0),
                  "a newer minor");
    static_assert(!ZULOTON_PW_CHECK_VERSION(ZULOTON_PW_VERSION_MAJOR, ZULOTON_PW_VERSION_MINOR,
                                            ZULOTON_PW_VERSION_PATCH + 1),
                  "a newer patch");
    SUCCEED();
}

} // namespace
