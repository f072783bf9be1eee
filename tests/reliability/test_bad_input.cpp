// SPDX-License-Identifier: MIT
// Bad input from a host, as tables: every exported host-side function given
// no client or a destroyed one, frame counts at the extremes, calls out of
// order, waits nobody answers, and configuration files too large or too deep
// for a naive reader. Each gets its documented result and a clear line, and
// nothing crashes, hangs or reaches outside an allocation (CI runs this under
// AddressSanitizer and UndefinedBehaviorSanitizer). No server is reachable:
// creation and the self-tests fail at the connect.
#include "unit_support.h"

#include <pipewire/pipewire.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <unistd.h>

using zulo_test::lines_in;
using zulo_test::PreparedClient;
using zulo_test::s16_info;
using zulo_test::stdout_of;

namespace {

namespace fs = std::filesystem;

// An empty runtime directory of this program's own, set before anything
// connects, so no session the user runs is ever reached.
class NoServer : public testing::Environment {
public:
    void SetUp() override
    {
        std::string tmpl = (fs::temp_directory_path() / "zulo-reliability-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
        for (const char *name : {"PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "PIPEWIRE_CORE"})
            unsetenv(name);
        pw_init(nullptr, nullptr);
    }
    void TearDown() override { fs::remove_all(dir_); }
    static const fs::path &dir() { return dir_; }

private:
    static inline fs::path dir_;
};
testing::Environment *const no_server = testing::AddGlobalTestEnvironment(new NoServer);

void some_process(void *) {}
void some_callback(void *) {}

bool lock_is_free(zulopw_client &c)
{
    if (pthread_mutex_trylock(&c.lock) != 0)
        return false;
    pthread_mutex_unlock(&c.lock);
    return true;
}

// One call and what it must do: its result, and the line it prints (a text
// that line holds) or silence.
struct Case {
    std::string what;
    std::function<intptr_t()> call;
    intptr_t result;
    const char *line; // null: prints nothing
    int lines = 1;    // lines printed when `line` is set (creation adds its banner); 0: any
};

void expect_cases(const std::vector<Case> &cases)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        intptr_t result = 0;
        const std::string out = stdout_of([&] { result = c.call(); });
        EXPECT_EQ(result, c.result);
        if (!c.line) {
            EXPECT_EQ(out, "");
            continue;
        }
        if (c.lines)
            EXPECT_EQ(lines_in(out), c.lines) << out;
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_EQ(out.back(), '\n') << "a diagnostic is a whole line";
    }
}

// The four profiles with host-side operations, reached as a host does:
// through the dispatch of the active row.
constexpr uint32_t transfer_profiles[] = {2, 3, 4, 5};

void *get_under(uint32_t profile, zulopw_client *c)
{
    zuloexp_profile = profile;
    return zulopw_get_buffer(c);
}

intptr_t release_under(uint32_t profile, zulopw_client *c, int32_t frames)
{
    zuloexp_profile = profile;
    return zulopw_release_buffer(c, frames);
}

// Get and release under each transfer profile: no client, a line.
void add_transfer_cases(std::vector<Case> &cases, zulopw_client *c)
{
    for (uint32_t p : transfer_profiles) {
        const std::string name = zuloexp_name_by_profile(p);
        cases.push_back({"get under " + name, [=] { return intptr_t(get_under(p, c)); }, 0,
                         "zulopw_get_buffer: no client"});
        cases.push_back({"release under " + name, [=] { return release_under(p, c, 64); }, -1,
                         "zulopw_release_buffer: no client"});
    }
}

class BadInput : public zulo_test::DefaultConfig {
protected:
    void TearDown() override
    {
        __atomic_store_n(&buffer_ready, 0, __ATOMIC_RELEASE);
        zulo_test::DefaultConfig::TearDown();
    }
};

TEST_F(BadInput, NullClientEverywhere)
{
    static uint8_t block[64];
    std::vector<Case> cases = {
        {"zulopw_start", [] { return intptr_t(zulopw_start(nullptr)); }, 0, "zulopw_start: no client"},
        {"zulopw_stop", [] { return intptr_t(zulopw_stop(nullptr)); }, 0, "zulopw_stop: no client"},
        {"zulopw_destroy", [] { return intptr_t(zulopw_destroy(nullptr)); }, 0, "zulopw_destroy: no client"},
        {"zulopw_update_callback",
         [] {
             zulopw_update_callback(nullptr, some_callback, nullptr);
             return intptr_t(0);
         },
         0, "zulopw_update_callback: no client"},
        {"zulopw_init_buffer",
         [] {
             zulopw_init_buffer(nullptr, s16_info(44100, 2));
             return intptr_t(0);
         },
         0, "zulopw_init_buffer: no client"},
        {"zulopw_init_events",
         [] {
             zulopw_init_events(nullptr, some_callback, nullptr, pw_stream_events{});
             return intptr_t(0);
         },
         0, "zulopw_init_events: no client"},
        {"zulopw_init_stream leaves the properties to the caller",
         [] {
             pw_properties *props = pw_properties_new("media.type", "Audio", nullptr);
             zulopw_init_stream(nullptr, props);
             pw_properties_free(props);
             return intptr_t(0);
         },
         0, "zulopw_init_stream: no client"},
        {"zulopw_poll_start",
         [] {
             zulopw_poll_start(nullptr);
             return intptr_t(0);
         },
         0, "zulopw_poll_start: no client"},
        {"zulopw_poll_stop",
         [] {
             zulopw_poll_stop(nullptr);
             return intptr_t(0);
         },
         0, "zulopw_poll_stop: no client"},
        {"zulopw_destroy_buffer",
         [] {
             zulopw_destroy_buffer(nullptr);
             return intptr_t(0);
         },
         0, "zulopw_destroy_buffer: no client"},
        {"zulopw_get_stats gives zeros",
         [] {
             zulopw_stats s;
             memset(&s, 0xff, sizeof s);
             zulopw_get_stats(nullptr, &s);
             const zulopw_stats zero{};
             return intptr_t(memcmp(&s, &zero, sizeof s) == 0);
         },
         1, nullptr},
        {"zulopw_get_stats with nowhere to copy to",
         [] {
             zulopw_get_stats(nullptr, nullptr);
             return intptr_t(0);
         },
         0, nullptr},
        {"zulopw_set_reconnect", [] { return intptr_t(zulopw_set_reconnect(nullptr, 0)); }, -1,
         "zulopw_set_reconnect: no client"},
        {"zulopw_get_sbuf_spoofed_loop", [] { return intptr_t(zulopw_get_sbuf_spoofed_loop(nullptr, 64)); }, 0,
         "zulopw_get_sbuf_spoofed_loop: no client or no stream"},
        {"zulopw_send_sbuf_spoofed_loop", [] { return intptr_t(zulopw_send_sbuf_spoofed_loop(nullptr, 64)); }, -1,
         "zulopw_send_sbuf_spoofed_loop: no buffer held"},
        {"get under stable",
         [] {
             zuloexp_profile = 0;
             return intptr_t(zulopw_get_buffer(nullptr, some_process));
         },
         0, "zulopw_update_process: no client"},
        {"release under stable leaves the block to the caller",
         [] {
             zuloexp_profile = 0;
             return zulopw_release_buffer(nullptr, static_cast<void *>(block), uint32_t(sizeof block));
         },
         0, "zulopw_replace_buffer: no client"},
        {"get under the row without operations (audio_format)", [] { return intptr_t(get_under(1, nullptr)); }, 0,
         "has no get operation"},
        {"release under an id past the table", [] { return release_under(99, nullptr, 64); }, -1,
         "has no release operation"},
        // Without a client the queries answer for the configuration (64 frames at 44100 Hz).
        {"zulopw_format_is_supported", [] { return intptr_t(zulopw_format_is_supported(44100, 2, 16, nullptr)); }, 0,
         nullptr},
        {"zulopw_format_period_fpc", [] { return intptr_t(zulopw_format_period_fpc(nullptr)); }, 64, nullptr},
        {"zulopw_format_period_wrt", [] { return intptr_t(zulopw_format_period_wrt(nullptr)); }, 14513, nullptr},
        {"zuloexp_profile_by_name keeps the profile",
         [] {
             zuloexp_profile = 3;
             return intptr_t(zuloexp_profile_by_name(nullptr));
         },
         3,
         "Invalid profile '(null)'"},
        {"zulo_config_init",
         [] {
             zulo_config_init(nullptr);
             return intptr_t(0);
         },
         0, nullptr},
        {"parse_json", [] { return intptr_t(parse_json(nullptr)); }, 0, nullptr},
        {"zulopw_create without a name",
         [] {
             zuloexp_profile = 3;
             return intptr_t(zulopw_create(nullptr, nullptr, nullptr));
         },
         0, "cannot connect to the PipeWire server", 2},
        {"zulotest_client_concurrent without a name", [] { return intptr_t(zulotest_client_concurrent(nullptr)); }, -1,
         "zulotest_client_concurrent: could not play", 0},
        {"zulotest_client_sequential without a name", [] { return intptr_t(zulotest_client_sequential(nullptr)); }, -1,
         "zulotest_client_sequential: could not play", 0},
    };
    add_transfer_cases(cases, nullptr);
    expect_cases(cases);
}

// A record after its destroy: the calls a host might still make on it.
TEST_F(BadInput, DestroyedClientEverywhere)
{
    zulopw_client record{};
    zulopw_client *c = &record;
    zulopw_init_buffer(c, s16_info(44100, 2));
    zulopw_init_events(c, nullptr, nullptr, pw_stream_events{});
    ASSERT_EQ(zulopw_destroy(c), 0);

    std::vector<Case> cases = {
        {"zulopw_start", [=] { return intptr_t(zulopw_start(c)); }, 0, "zulopw_start: no client"},
        {"zulopw_stop", [=] { return intptr_t(zulopw_stop(c)); }, 0, nullptr},
        {"zulopw_destroy again", [=] { return intptr_t(zulopw_destroy(c)); }, 0, nullptr},
        {"zulopw_poll_start",
         [=] {
             zulopw_poll_start(c);
             return intptr_t(0);
         },
         0, "zulopw_poll_start: no client"},
        {"zulopw_poll_stop",
         [=] {
             zulopw_poll_stop(c);
             return intptr_t(0);
         },
         0, nullptr},
        {"zulopw_destroy_buffer again",
         [=] {
             zulopw_destroy_buffer(c);
             return intptr_t(0);
         },
         0, nullptr},
        {"zulopw_init_stream builds nothing on a record without buffers",
         [=] {
             pw_properties *props = pw_properties_new("media.type", "Audio", nullptr);
             zulopw_init_stream(c, props);
             pw_properties_free(props);
             return intptr_t(c->loop == nullptr && c->stream == nullptr);
         },
         1, nullptr},
        {"zulopw_set_reconnect", [=] { return intptr_t(zulopw_set_reconnect(c, 1)); }, -1,
         "zulopw_set_reconnect: no client"},
        {"zulopw_get_sbuf_spoofed_loop", [=] { return intptr_t(zulopw_get_sbuf_spoofed_loop(c, 64)); }, 0,
         "zulopw_get_sbuf_spoofed_loop: no client or no stream"},
        {"zulopw_send_sbuf_spoofed_loop", [=] { return intptr_t(zulopw_send_sbuf_spoofed_loop(c, 64)); }, -1,
         "zulopw_send_sbuf_spoofed_loop: no buffer held"},
        {"zulopw_format_is_supported", [=] { return intptr_t(zulopw_format_is_supported(44100, 2, 16, c)); }, -1,
         nullptr},
        {"zulopw_format_period_fpc", [=] { return intptr_t(zulopw_format_period_fpc(c)); }, 0, nullptr},
        {"zulopw_format_period_wrt", [=] { return intptr_t(zulopw_format_period_wrt(c)); }, 0, nullptr},
        {"zulopw_update_callback",
         [=] {
             zulopw_update_callback(c, some_callback, nullptr);
             return intptr_t(0);
         },
         0, nullptr},
        {"zulopw_update_process",
         [=] {
             zulopw_update_process(c, some_process);
             return intptr_t(0);
         },
         0, nullptr},
        // The record takes the block, and the next destroy frees it (the
        // leak checker sees to that).
        {"zulopw_replace_buffer, then destroy",
         [=] {
             void *previous = zulopw_replace_buffer(c, calloc(4096, 1), 4096);
             zulopw_destroy(c);
             return intptr_t(previous == nullptr && c->sbuf == nullptr);
         },
         1, nullptr},
    };
    add_transfer_cases(cases, c);
    expect_cases(cases);
}

// Frame counts from INT32_MIN to INT32_MAX on every transfer profile: a
// negative one moves nothing, one beyond the write room is clamped to it,
// and afterwards the lock is free and the next get goes through. 8000 Hz
// mono keeps the room (16000 bytes) below the hand-off warning.
TEST_F(BadInput, FrameCountsAtTheExtremes)
{
    constexpr int32_t room = 8000;
    const struct {
        int32_t frames;
        int32_t result;
        int32_t moved; // frames the write cursor moves by
        const char *line;
    } counts[] = {
        {INT32_MIN, -1, 0, "negative frame count"}, {-1, -1, 0, "negative frame count"},
        {0, 0, 0, nullptr},                          {1, 0, 1, nullptr},
        {room, 0, room, nullptr},                    {room + 1, 0, room, "clamped"},
        {INT32_MAX, 0, room, "clamped"},
    };
    for (uint32_t p : transfer_profiles) {
        for (const auto &count : counts) {
            SCOPED_TRACE(std::string(zuloexp_name_by_profile(p)) + ", " + std::to_string(count.frames) + " frames");
            PreparedClient client(8000, 1);
            zulopw_client &c = client.c;
            __atomic_store_n(&buffer_ready, 0, __ATOMIC_RELEASE); // the realtime side answered
            auto *at = static_cast<uint8_t *>(get_under(p, &c));
            ASSERT_NE(at, nullptr);
            memset(at, 0x11, size_t(room) * 2); // the whole room is the host's to write
            intptr_t result = 0;
            const std::string out = stdout_of([&] { result = release_under(p, &c, count.frames); });
            EXPECT_EQ(result, count.result);
            EXPECT_EQ(c.write_pos, count.moved * 2);
            if (count.line)
                EXPECT_NE(out.find(count.line), std::string::npos) << out;
            else
                EXPECT_EQ(out, "");
            EXPECT_TRUE(lock_is_free(c));

            __atomic_store_n(&buffer_ready, 0, __ATOMIC_RELEASE);
            EXPECT_NE(get_under(p, &c), nullptr) << "the next get goes through";
            EXPECT_EQ(release_under(p, &c, 0), 0);
        }
    }
}

// Calls in the wrong order: a line, never a deadlock on the host's own
// lock. twin_cursor has no lock and no pairing: a release without a get
// commits, and a second get gives the same position.
TEST_F(BadInput, CallsOutOfOrder)
{
    for (uint32_t p : transfer_profiles) {
        SCOPED_TRACE(zuloexp_name_by_profile(p));
        const bool paired = p != 5;
        PreparedClient client;
        zulopw_client *c = &client.c;
        std::vector<Case> cases = {
            {"release without a get", [=] { return release_under(p, c, 64); }, paired ? -1 : 0,
             paired ? "no write position is open" : nullptr},
            {"get, then get again",
             [=] {
                 __atomic_store_n(&buffer_ready, 0, __ATOMIC_RELEASE);
                 void *first = get_under(p, c);
                 void *second = get_under(p, c);
                 const bool as_documented = first && (paired ? second == nullptr : second == first);
                 release_under(p, c, 0);
                 return intptr_t(as_documented);
             },
             1, paired ? "was not released" : nullptr},
            {"release twice after one get",
             [=] {
                 __atomic_store_n(&buffer_ready, 0, __ATOMIC_RELEASE);
                 get_under(p, c);
                 release_under(p, c, 0);
                 return release_under(p, c, 0);
             },
             paired ? -1 : 0, paired ? "no write position is open" : nullptr},
        };
        expect_cases(cases);
        EXPECT_TRUE(lock_is_free(*c));
    }
}

// A lock-step get that no cycle answers gives up after ZULOPW_WAIT_TIMEOUT_MS
// with a line; a stop from another thread releases it at once, silently.
TEST_F(BadInput, WaitingGetsEnd)
{
    using clock = std::chrono::steady_clock;
    const auto timeout = std::chrono::milliseconds(ZULOPW_WAIT_TIMEOUT_MS);
    for (uint32_t p : {3u, 4u}) {
        SCOPED_TRACE(zuloexp_name_by_profile(p));
        PreparedClient client;
        zulopw_client &c = client.c;

        __atomic_store_n(&buffer_ready, 1, __ATOMIC_RELEASE); // a block waits for its answer
        void *position = &c;
        auto begin = clock::now();
        std::string out = stdout_of([&] { position = get_under(p, &c); });
        const auto waited = clock::now() - begin;
        EXPECT_EQ(position, nullptr);
        EXPECT_NE(out.find("no cycle answered for 2000 ms"), std::string::npos) << out;
        EXPECT_GE(waited, timeout);
        EXPECT_LT(waited, timeout + std::chrono::seconds(3)) << "the wait must end near its timeout";
        EXPECT_TRUE(lock_is_free(c));

        position = &c;
        std::thread host([&] { out = stdout_of([&] { position = get_under(p, &c); }); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        begin = clock::now();
        zulopw_poll_stop(&c);
        host.join();
        EXPECT_LT(clock::now() - begin, timeout) << "a stop ends the wait before its timeout";
        EXPECT_EQ(position, nullptr);
        EXPECT_EQ(out, "") << "a stop is no fault to report";
        EXPECT_TRUE(lock_is_free(c));
    }
}

// Writes text to a file of the test's own and returns its path.
std::string write_file(const std::string &name, const std::string &text)
{
    const fs::path path = NoServer::dir() / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
}

// Files no host should write, read whole by the strict parser: 50 MB with
// the keys at the end, nesting a million levels deep, the same left open.
TEST_F(BadInput, ConfigurationsLargeAndDeep)
{
    std::string big = "{\"padding\":[";
    const std::string item = "\"" + std::string(118, 'x') + "\",";
    while (big.size() < 50u * 1000 * 1000)
        big += item;
    big += "0],\"audio\":{\"profile\":\"twin_cursor\",\"fpc\":128}}";

    constexpr size_t depth = 1000 * 1000;
    const std::string deep_body = std::string(depth, '[') + std::string(depth, ']');
    const std::string deep_objects = [] {
        std::string s;
        for (int i = 0; i < 100000; i++)
            s += "{\"a\":";
        return s + "0" + std::string(100000, '}');
    }();
    const std::string deep = "{\"arrays\":" + deep_body + ",\"objects\":" + deep_objects +
                             ",\"audio\":{\"profile\":\"twin_cursor\",\"fpc\":128}}";
    const std::string applied = "Updating profile: 'notif_spice' -> 'twin_cursor'\n"
                                "Updating audio fpc: '64' -> '128'\n";

    for (const auto &[name, text] : {std::pair{"big.json", big}, std::pair{"deep.json", deep}}) {
        SCOPED_TRACE(name);
        const std::string path = write_file(name, text);
        EXPECT_EQ(stdout_of([&] { zulo_config_init(path.c_str()); }), applied);
        EXPECT_EQ(zuloexp_profile, 5u);
        EXPECT_EQ(zulo_config->fpc, 128);
        fs::remove(path);
    }

    const std::string open_path = write_file("open.json", std::string(depth, '['));
    EXPECT_EQ(stdout_of([&] { zulo_config_init(open_path.c_str()); }), "Invalid config: '" + open_path + "'\n");
    EXPECT_EQ(zuloexp_profile, 3u);
    EXPECT_EQ(zulo_config->fpc, 64);
}

// Paths that name no file at all: one line each, the defaults stay.
TEST_F(BadInput, PathsThatCannotBeOpened)
{
    const fs::path loop = NoServer::dir() / "loop";
    fs::create_symlink(loop, loop);
    const std::string paths[] = {"", std::string(PATH_MAX * 2, 'a'), loop.string(), (loop / "x.json").string()};
    for (const std::string &path : paths) {
        SCOPED_TRACE(path.substr(0, 64));
        EXPECT_EQ(stdout_of([&] { zulo_config_init(path.c_str()); }), "Invalid config: '" + path + "'\n");
        EXPECT_EQ(zuloexp_profile, 3u);
        EXPECT_EQ(zulo_config->fpc, 64);
    }
}

} // namespace
