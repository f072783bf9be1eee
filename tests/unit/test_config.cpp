// SPDX-License-Identifier: MIT
// The configuration record and its JSON file: the lines printed and the
// values stored, for each kind of file a host may hand the loader.
#include "unit_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using zulo_test::stdout_of;

namespace {

// Taken while the test program starts: the library's constructor has run,
// no test has touched anything yet.
const zulo_config_record *const config_at_load = zulo_config;
const zulo_config_record values_at_load = zulo_config ? *zulo_config : zulo_config_record{};
const uint32_t profile_at_load = zuloexp_profile;

struct Stored {
    uint32_t profile;
    int32_t fpc, channels, depth;
};
constexpr Stored defaults{3, 64, 2, 16};

void expect_stored(const Stored &want)
{
    ASSERT_NE(zulo_config, nullptr);
    EXPECT_EQ(zulo_config, config_at_load) << "zulo_config must point at the library's own record";
    EXPECT_EQ(zulo_config->profile, &zuloexp_profile);
    EXPECT_EQ(zuloexp_profile, want.profile);
    EXPECT_EQ(zulo_config->fpc, want.fpc);
    EXPECT_EQ(zulo_config->channels, want.channels);
    EXPECT_EQ(zulo_config->depth, want.depth);
    EXPECT_EQ(zulo_config->rate, 44100) << "no key sets the rate";
}

// Files of one test, removed with it.
class ConfigFiles : public zulo_test::DefaultConfig {
protected:
    void SetUp() override
    {
        DefaultConfig::SetUp();
        std::string tmpl = (fs::temp_directory_path() / "zulo-config-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        fs::remove_all(dir_);
        DefaultConfig::TearDown();
    }
    std::string write(const std::string &name, const std::string &bytes)
    {
        const fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }
    fs::path dir_;
};

struct FileCase {
    const char *name;
    std::string json;
    std::string lines; // what parse_json prints
    bool loads;        // parse_json returns 1; otherwise zulo_config_init adds "Invalid config"
    Stored stored;
};

const std::string worked_example = R"({
  "audio": {
    "profile": "twin_cursor",
    "fpc": 256,
    "channels": 2,
    "depth": 24,
    "rate": 48000
  }
}
)";

const FileCase file_cases[] = {
    {"worked_example", worked_example,
     "Updating profile: 'notif_spice' -> 'twin_cursor'\n"
     "Updating audio fpc: '64' -> '256'\n"
     "Updating audio channels: '2' -> '2'\n"
     "Updating audio depth: '16' -> '24'\n",
     true, {5, 256, 2, 24}},
    // Keys apply in a fixed order, whatever the order in the file.
    {"keys_in_fixed_order", R"({"audio":{"depth":8,"fpc":128,"profile":"twin_cursor"}})",
     "Updating profile: 'notif_spice' -> 'twin_cursor'\n"
     "Updating audio fpc: '64' -> '128'\n"
     "Updating audio depth: '16' -> '8'\n",
     true, {5, 128, 2, 8}},
    {"same_value_still_printed", R"({"audio":{"fpc":64}})", "Updating audio fpc: '64' -> '64'\n", true, defaults},

    // Only what yyjson calls an unsigned integer is taken, silently.
    {"fpc_real", R"({"audio":{"fpc":64.0}})", "", true, defaults},
    {"fpc_exponent", R"({"audio":{"fpc":6.4e1}})", "", true, defaults},
    {"channels_negative", R"({"audio":{"channels":-5}})", "", true, defaults},
    {"depth_negative_zero", R"({"audio":{"depth":-0}})", "", true, defaults},
    {"fpc_digits_in_string", R"({"audio":{"fpc":"128"}})", "", true, defaults},
    {"channels_true", R"({"audio":{"channels":true}})", "", true, defaults},
    {"depth_null", R"({"audio":{"depth":null}})", "", true, defaults},
    {"fpc_array", R"({"audio":{"fpc":[128]}})", "", true, defaults},
    {"fpc_beyond_64_bits", R"({"audio":{"fpc":18446744073709551616}})", "", true, defaults},
    {"profile_number", R"({"audio":{"profile":5}})", "", true, defaults},

    // Wide numbers: the line shows the file's value, the field its low 32 bits.
    {"fpc_33_bits", R"({"audio":{"fpc":4294967360}})", "Updating audio fpc: '64' -> '4294967360'\n", true,
     {3, 64, 2, 16}},
    {"channels_all_ones", R"({"audio":{"channels":18446744073709551615}})",
     "Updating audio channels: '2' -> '-1'\n", true, {3, 64, -1, 16}},
    {"fpc_2_pow_31", R"({"audio":{"fpc":2147483648}})", "Updating audio fpc: '64' -> '2147483648'\n", true,
     {3, INT32_MIN, 2, 16}},
    {"depth_2_pow_32_minus_1", R"({"audio":{"depth":4294967295}})", "Updating audio depth: '16' -> '4294967295'\n",
     true, {3, 64, 2, -1}},
    {"channels_2_pow_63", R"({"audio":{"channels":9223372036854775808}})",
     "Updating audio channels: '2' -> '-9223372036854775808'\n", true, {3, 64, 0, 16}},
    {"depth_zero", R"({"audio":{"depth":0}})", "Updating audio depth: '16' -> '0'\n", true, {3, 64, 2, 0}},

    // Duplicate names: the first member counts.
    {"fpc_twice", R"({"audio":{"fpc":128,"fpc":256}})", "Updating audio fpc: '64' -> '128'\n", true,
     {3, 128, 2, 16}},
    {"audio_twice", R"({"audio":{"fpc":128},"audio":{"fpc":256}})", "Updating audio fpc: '64' -> '128'\n", true,
     {3, 128, 2, 16}},
    {"profile_twice", R"({"audio":{"profile":"stable","profile":"twin_cursor"}})",
     "Updating profile: 'notif_spice' -> 'stable'\n", true, {0, 64, 2, 16}},

    // Strict JSON: a broken file applies nothing, not even its valid part.
    {"line_comment", R"({"audio":{"fpc":128}} // note)", "", false, defaults},
    {"block_comment", R"({/* note */"audio":{"fpc":128}})", "", false, defaults},
    {"trailing_comma", R"({"audio":{"fpc":128,}})", "", false, defaults},
    {"byte_order_mark", "\xEF\xBB\xBF" R"({"audio":{"fpc":128}})", "", false, defaults},
    {"nan", R"({"audio":{"fpc":128,"depth":NaN}})", "", false, defaults},
    {"infinity", R"({"audio":{"fpc":128,"depth":Infinity}})", "", false, defaults},
    {"single_quotes", R"({'audio':{'fpc':128}})", "", false, defaults},
    {"second_value", R"({"audio":{"fpc":128}} {})", "", false, defaults},
    {"truncated", R"({"audio":{"fpc":128)", "", false, defaults},
    {"invalid_utf8", "{\"audio\":{\"fpc\":128,\"profile\":\"\xff\"}}", "", false, defaults},
    {"empty_file", "", "", false, defaults},
    {"only_white_space", " \n\t ", "", false, defaults},

    // Profile names: exact bytes, case included; the line comes first.
    {"profile_in_capitals", R"({"audio":{"profile":"NOTIF_SPICE"}})",
     "Updating profile: 'notif_spice' -> 'NOTIF_SPICE'\nInvalid profile 'NOTIF_SPICE'\n", true, defaults},
    {"profile_empty", R"({"audio":{"profile":""}})", "Updating profile: 'notif_spice' -> ''\nInvalid profile ''\n",
     true, defaults},
    {"profile_stable", R"({"audio":{"profile":"stable"}})", "Updating profile: 'notif_spice' -> 'stable'\n", true,
     {0, 64, 2, 16}},
    {"profile_escaped", R"({"audio":{"profile":"twin\u005fcursor"}})",
     "Updating profile: 'notif_spice' -> 'twin_cursor'\n", true, {5, 64, 2, 16}},
    {"profile_ends_at_nul", R"({"audio":{"profile":"twin_cursor\u0000 and more"}})",
     "Updating profile: 'notif_spice' -> 'twin_cursor'\n", true, {5, 64, 2, 16}},

    // Valid documents in which no key is found.
    {"empty_object", "{}", "", true, defaults},
    {"root_array", R"([{"audio":{"fpc":128}}])", "", true, defaults},
    {"bare_number", "128", "", true, defaults},
    {"audio_array", R"({"audio":[128]})", "", true, defaults},
    {"audio_string", R"({"audio":"fpc"})", "", true, defaults},
    {"names_in_capitals", R"({"Audio":{"fpc":128},"audio":{"FPC":128}})", "", true, defaults},
    {"fpc_outside_audio", R"({"fpc":128})", "", true, defaults},
    {"rate_only", R"({"audio":{"rate":48000}})", "", true, defaults},

    // The stream object: string members are stream properties, in the
    // file's order; anything else is named and skipped.
    {"stream_strings", R"({"stream":{"media.role":"Music","node.name":"zulo-test"},"audio":{"fpc":128}})",
     "Updating audio fpc: '64' -> '128'\n"
     "Updating stream property: 'media.role' -> 'Music'\n"
     "Updating stream property: 'node.name' -> 'zulo-test'\n",
     true, {3, 128, 2, 16}},
    {"stream_member_not_string", R"({"stream":{"media.role":7,"node.name":"zulo-test","node.description":null}})",
     "Invalid stream property 'media.role': not a string; skipped\n"
     "Updating stream property: 'node.name' -> 'zulo-test'\n"
     "Invalid stream property 'node.description': not a string; skipped\n",
     true, defaults},
    {"stream_member_object", R"({"stream":{"media.role":{"x":"Music"}}})",
     "Invalid stream property 'media.role': not a string; skipped\n", true, defaults},
    {"stream_not_object", R"({"stream":"Music"})",
     "Invalid stream properties: \"stream\" is not an object; none set\n", true, defaults},
    {"stream_member_twice", R"({"stream":{"media.role":"Music","media.role":"Game"}})",
     "Updating stream property: 'media.role' -> 'Music'\n", true, defaults},
    {"stream_unknown_key_as_given", R"({"stream":{"zulo.made-up":"yes"}})",
     "Updating stream property: 'zulo.made-up' -> 'yes'\n", true, defaults},
    {"stream_bad_position", R"({"stream":{"audio.position":"FL,XX"}})",
     "parse_json: audio.position 'FL,XX' is not a list of channel positions such as \"FL,FR\" ('XX' is no "
     "channel); nothing set\n",
     true, defaults},
    {"stream_empty_key", R"({"stream":{"":"x"}})", "parse_json: a stream property needs a key; nothing set\n", true,
     defaults},
};

class ConfigFile : public ConfigFiles, public testing::WithParamInterface<FileCase> {};

// Through zulo_config_init (defaults, then the file) and through parse_json
// over the defaults: the same lines and values, and only the former reports
// a file that did not load.
TEST_P(ConfigFile, LinesAndStoredValues)
{
    const FileCase &fc = GetParam();
    const std::string path = write("zuloton.json", fc.json);

    const std::string init_lines = stdout_of([&] { zulo_config_init(path.c_str()); });
    EXPECT_EQ(init_lines, fc.lines + (fc.loads ? "" : "Invalid config: '" + path + "'\n"));
    expect_stored(fc.stored);

    zulo_config_init(nullptr);
    int loaded = -1;
    const std::string parse_lines = stdout_of([&] { loaded = parse_json(path.c_str()); });
    EXPECT_EQ(loaded, fc.loads ? 1 : 0);
    EXPECT_EQ(parse_lines, fc.lines);
    expect_stored(fc.stored);
}

INSTANTIATE_TEST_SUITE_P(Files, ConfigFile, testing::ValuesIn(file_cases),
                         [](const testing::TestParamInfo<FileCase> &info) { return std::string(info.param.name); });

TEST(ConfigAtLoad, DefaultsAndNotifSpice)
{
    ASSERT_NE(config_at_load, nullptr) << "the constructor must have run zulo_config_init";
    EXPECT_EQ(values_at_load.profile, &zuloexp_profile);
    EXPECT_EQ(values_at_load.fpc, 64);
    EXPECT_EQ(values_at_load.channels, 2);
    EXPECT_EQ(values_at_load.depth, 16);
    EXPECT_EQ(values_at_load.rate, 44100);
    EXPECT_EQ(profile_at_load, 3u);
}

// How loading path went in a child process, so that a loader that reads a
// device for ever is ended there within the bound, not here by the ctest
// timeout: whether it returned in time, and the most memory it held.
struct ChildLoad {
    bool returned = false;
    long max_rss_kb = 0;
};

ChildLoad load_in_child(const std::string &path, std::chrono::milliseconds bound)
{
    fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        const rlimit memory{rlim_t(1) << 30, rlim_t(1) << 30}; // the machine's memory is not the test's
        setrlimit(RLIMIT_AS, &memory);
#endif
        zulo_config_init(path.c_str());
        _exit(0);
    }
    ChildLoad load;
    if (child < 0)
        return load;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    rusage usage{};
    while ((load.returned = wait4(child, &status, WNOHANG, &usage) == child) == false &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!load.returned) {
        kill(child, SIGKILL);
        wait4(child, &status, 0, &usage);
    }
    load.returned = load.returned && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    load.max_rss_kb = usage.ru_maxrss;
    return load;
}

// Paths that are no JSON file: one clear line, the defaults, and no hang on
// a device that never ends or a FIFO without a writer. Each is loaded in a
// child first, bounded: no more than the loader's own memory, in time.
TEST_F(ConfigFiles, PathsThatAreNoFile)
{
    const std::string fifo = (dir_ / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string paths[] = {(dir_ / "missing.json").string(), dir_.string(), "/dev/null", "/dev/zero", fifo};
    long baseline_kb = -1; // a child that loads a missing file
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        const ChildLoad load = load_in_child(path, std::chrono::seconds(3));
        ASSERT_TRUE(load.returned) << "loading did not end within 3 s";
        if (baseline_kb < 0)
            baseline_kb = load.max_rss_kb;
        ASSERT_LT(load.max_rss_kb, baseline_kb + 128 * 1024) << "loading read far more than a configuration file";
        EXPECT_EQ(stdout_of([&] { zulo_config_init(path.c_str()); }), "Invalid config: '" + path + "'\n");
        expect_stored(defaults);
        int loaded = -1;
        EXPECT_EQ(stdout_of([&] { loaded = parse_json(path.c_str()); }), "");
        EXPECT_EQ(loaded, 0);
    }
}

TEST_F(ConfigFiles, NullPathGivesDefaultsSilently)
{
    zulo_config_init(write("all.json", worked_example).c_str());
    EXPECT_EQ(stdout_of([] { zulo_config_init(nullptr); }), "");
    expect_stored(defaults);
    int loaded = -1;
    EXPECT_EQ(stdout_of([&] { loaded = parse_json(nullptr); }), "");
    EXPECT_EQ(loaded, 0);
}

// Each zulo_config_init starts from all defaults (rate and the pointer
// included), whether its own file loads, partly applies or is missing.
TEST_F(ConfigFiles, EveryInitRestoresAllDefaultsFirst)
{
    const std::string earlier =
        write("earlier.json", R"({"audio":{"profile":"twin_cursor","fpc":256,"channels":1,"depth":24}})");
    const std::string depth_only = write("depth.json", R"({"audio":{"depth":8}})");
    const std::string broken = write("broken.json", R"({"audio":{"fpc":128,}})");
    const struct {
        const char *path;
        Stored stored;
    } cases[] = {
        {nullptr, defaults},
        {depth_only.c_str(), {3, 64, 2, 8}},
        {broken.c_str(), defaults},
        {"/nonexistent/zuloton.json", defaults},
    };
    zulo_config_record elsewhere{};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path ? c.path : "(null)");
        zulo_config_init(earlier.c_str());
        zulo_config->rate = 48000;
        zulo_config = &elsewhere;
        stdout_of([&] { zulo_config_init(c.path); });
        expect_stored(c.stored);
    }
}

// parse_json on its own applies a file over what an earlier one set, and a
// file that does not load changes nothing.
TEST_F(ConfigFiles, ParseJsonOverAnEarlierFile)
{
    zulo_config_init(write("earlier.json", R"({"audio":{"profile":"twin_cursor","fpc":256}})").c_str());
    const std::string fpc_only = write("fpc.json", R"({"audio":{"fpc":128}})");

    int loaded = -1;
    EXPECT_EQ(stdout_of([&] { loaded = parse_json(fpc_only.c_str()); }), "Updating audio fpc: '256' -> '128'\n");
    EXPECT_EQ(loaded, 1);
    expect_stored({5, 128, 2, 16});

    const std::string profile_only = write("profile.json", R"({"audio":{"profile":"signal_spice"}})");
    EXPECT_EQ(stdout_of([&] { parse_json(profile_only.c_str()); }),
              "Updating profile: 'twin_cursor' -> 'signal_spice'\n");
    expect_stored({4, 128, 2, 16});

    const std::string broken = write("broken.json", R"({"audio":{"fpc":512,"profile":"stable"},})");
    EXPECT_EQ(stdout_of([&] { loaded = parse_json(broken.c_str()); }), "");
    EXPECT_EQ(loaded, 0);
    expect_stored({4, 128, 2, 16});

    // The old name of a profile id without one reads "invalid".
    zuloexp_profile = 6;
    EXPECT_EQ(stdout_of([&] { parse_json(profile_only.c_str()); }), "Updating profile: 'invalid' -> 'signal_spice'\n");
    expect_stored({4, 128, 2, 16});
}

} // namespace

// The profile chosen in code: every name that builds a client is taken; a
// name that builds none leaves the profile as it was, with a line and an
// errno, as does a null name.
TEST_F(ConfigFiles, ProfileChosenInCode)
{
    const struct {
        const char *name;
        int result;
        uint32_t profile;
        const char *line;
    } cases[] = {
        {"audio_format", 0, 1, ""},
        {"notif_callback", 0, 2, ""},
        {"notif_spice", 0, 3, ""},
        {"signal_spice", 0, 4, ""},
        {"twin_cursor", 0, 5, ""},
        {"Twin_Cursor", -EINVAL, 3, "zulo_config_set_profile: unknown profile 'Twin_Cursor'; the profile stays notif_spice\n"},
        {"", -EINVAL, 3, "zulo_config_set_profile: unknown profile ''; the profile stays notif_spice\n"},
        {nullptr, -EINVAL, 3, "zulo_config_set_profile: unknown profile '(null)'; the profile stays notif_spice\n"},
        {"stable", -ENOTSUP, 3, "zulo_config_set_profile: 'stable' builds no client; the profile stays notif_spice\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        zulo_config_init(nullptr);
        int result = 1;
        EXPECT_EQ(stdout_of([&] { result = zulo_config_set_profile(c.name); }), c.line);
        EXPECT_EQ(result, c.result);
        expect_stored({c.profile, 64, 2, 16});
    }
    // zulo_config_init resets it; the rest of the configuration stays put.
    zulo_config_init(write("fpc.json", R"({"audio":{"fpc":128}})").c_str());
    ASSERT_EQ(zulo_config_set_profile("twin_cursor"), 0);
    expect_stored({5, 128, 2, 16});
    zulo_config_init(nullptr);
    expect_stored(defaults);
}
