// SPDX-License-Identifier: MIT
// The client record's building blocks, the format parameter they build, and
// creation and teardown where no PipeWire server can be reached.
#include "no_server.h"
#include "unit_support.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/format-utils.h>
#include <spa/pod/iter.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <vector>

using zulo_test::lines_in;
using zulo_test::PreparedClient;
using zulo_test::s16_info;
using zulo_test::stdout_of;

namespace {

// Checks the steps that turn a zulopw_client record into a stream, first one by one and then
// through zulopw_create, zulopw_start, zulopw_stop and zulopw_destroy. The environment registered
// here is set up before the first test runs and leaves PipeWire without a server, so creation is
// expected to fail at the connect at the latest. Tests set zulo_config and zuloexp_profile first,
// make the call under stdout_of, and then compare the record's fields and the printed lines.
// googletest owns the registered environment and deletes it.
testing::Environment *const no_server = testing::AddGlobalTestEnvironment(new zulo_test::NoServer);

bool all_zero(const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i])
            return false;
    return true;
}

// These three do nothing: the tests compare their addresses to see which function ended up in a
// record.
void some_process(void *) {}
void host_callback(void *) {}
void record_callback(void *) {}

class BuildingBlocks : public zulo_test::DefaultConfig {};

// One row of InitBuffer. The expected stride, read position and block are written out as numbers
// in the rows instead of being computed by the test body, so an error in the formula cannot hide
// on both sides.
struct BufferCase {
    const char *name;
    uint32_t rate, channels;
    int32_t config_fpc;
    int32_t stride, read_pos;
    uint32_t block; // rate * stride + capacity
};

class InitBuffer : public BuildingBlocks, public testing::WithParamInterface<BufferCase> {};

TEST_P(InitBuffer, FieldsAndBlocks)
{
    const BufferCase &bc = GetParam();
    // Set before the client is prepared, because the expected fpc comes from the configuration and
    // not from the audio info, which has no such field.
    zulo_config->fpc = bc.config_fpc;
    const spa_audio_info_raw info = s16_info(bc.rate, bc.channels);
    PreparedClient client(bc.rate, bc.channels);
    const zulopw_client &c = client.c;

    // An assertion, not an expectation, since the next lines dereference the pointer.
    ASSERT_NE(c.format, nullptr);
    EXPECT_EQ(memcmp(&c.format->info, &info, sizeof info), 0) << "info is copied whole";
    EXPECT_EQ(c.format->stride, bc.stride);
    EXPECT_EQ(c.format->fpc, bc.config_fpc);
    EXPECT_EQ(c.capacity, SAMPLE_BUFFER_CAPACITY);
    EXPECT_EQ(c.write_pos, 0);
    EXPECT_EQ(c.read_pos, bc.read_pos);
    // self holds the record's own address, which is true only while the record stays where it was
    // prepared.
    EXPECT_EQ(c.self, &c);

    ASSERT_NE(c.sbuf, nullptr);
    // The allocator may round a request up, so the usable size can only be checked as a lower
    // bound.
    EXPECT_GE(malloc_usable_size(c.sbuf), bc.block);
    EXPECT_TRUE(all_zero(c.sbuf, bc.block));
    ASSERT_NE(c.pod_buf, nullptr);
    EXPECT_EQ(c.pod_size, ZULOPW_POD_SIZE);
    EXPECT_GE(malloc_usable_size(c.pod_buf), ZULOPW_POD_SIZE);
    EXPECT_TRUE(all_zero(c.pod_buf, ZULOPW_POD_SIZE));

    // Nothing of the stream side is touched.
    EXPECT_EQ(c.loop, nullptr);
    EXPECT_EQ(c.stream, nullptr);
    EXPECT_EQ(c.props, nullptr);
    EXPECT_EQ(c.events.version, 0u);
    EXPECT_EQ(c.callback, nullptr);
    EXPECT_EQ(c.held_buffer, nullptr);
}

// In the defaults row a frame is 2 channels of 2 bytes, so the stride is 4. The read position is
// one period below the capacity, 1764000 - 4 * 64 = 1763744, and the block is one second of audio
// plus the capacity, 44100 * 4 + 1764000 = 1940400.
INSTANTIATE_TEST_SUITE_P(
    Cases, InitBuffer,
    testing::Values(BufferCase{"defaults", 44100, 2, 64, 4, 1763744, 1940400},
                    BufferCase{"one_channel", 44100, 1, 64, 2, 1764000 - 2 * 64, 1852200},
                    BufferCase{"fpc_256_from_config", 44100, 2, 256, 4, 1764000 - 4 * 256, 1940400},
                    BufferCase{"rate_48000_from_info", 48000, 2, 64, 4, 1763744, 1956000},
                    BufferCase{"max_channels", 44100, 64, 64, 128, 1764000 - 128 * 64, 44100 * 128 + 1764000}),
    [](const testing::TestParamInfo<BufferCase> &info) { return std::string(info.param.name); });

// A host's own record with a rate whose block would not fit signed 32-bit
// positions: a line, and no buffers (nothing allocated).
TEST_F(BuildingBlocks, InitBufferRefusesABlockBeyondSignedPositions)
{
    // The first pair needs 20000000 * 128 + 1764000 = 2561764000 bytes, which fits an unsigned
    // 32-bit number but not a signed one. The second would wrap to a harmless-looking 1763996 in
    // 32-bit arithmetic, so the size has to be judged in a wider type or before multiplying.
    for (const auto &[rate, channels] : {std::pair{20000000u, 64u}, std::pair{UINT32_MAX, 2u}}) {
        zulopw_client c{};
        const std::string out = stdout_of([&] { zulopw_init_buffer(&c, s16_info(rate, channels)); });
        EXPECT_NE(out.find(std::to_string(rate) + " Hz"), std::string::npos) << out;
        EXPECT_EQ(c.sbuf, nullptr);
        EXPECT_EQ(c.format, nullptr);
        // Called on a record that got no buffers, so releasing null fields has to work.
        zulopw_destroy_buffer(&c);
    }
}

// A host's record keeps what init_buffer has no business with.
TEST_F(BuildingBlocks, InitBufferTouchesOnlyItsFields)
{
    int data = 0;
    zulopw_client c{};
    // The fields are filled before the call, so that clearing the whole record in
    // zulopw_init_buffer would show.
    c.callback = record_callback;
    c.callback_data = &data;
    c.events.version = 2;
    c.events.process = some_process;
    zulopw_init_buffer(&c, s16_info(44100, 2));
    EXPECT_EQ(c.callback, record_callback);
    EXPECT_EQ(c.callback_data, &data);
    EXPECT_EQ(c.events.version, 2u);
    EXPECT_EQ(c.events.process, some_process);
    zulopw_destroy_buffer(&c);
}

// A callback given to zulopw_init_events wins, then the one the record already has, and cb_empty
// with null data fills in when there is neither. The data pointer has to follow the callback it
// belongs to.
TEST_F(BuildingBlocks, InitEventsForcesVersionAndPicksTheCallback)
{
    // Two separate variables, so that the address in callback_data tells whose data was kept.
    int host_data = 0, record_data = 0;
    const struct {
        const char *name;
        void (*record_has)(void *);
        void (*given)(void *);
        uint32_t version;
        void (*callback)(void *);
        void *data;
    } cases[] = {
        {"none_anywhere", nullptr, nullptr, 0, cb_empty, nullptr},
        {"host_given", nullptr, host_callback, 3, host_callback, &host_data},
        {"host_wins_over_record", record_callback, host_callback, 2, host_callback, &host_data},
        {"record_kept", record_callback, nullptr, 1, record_callback, &record_data},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        PreparedClient client;
        zulopw_client &c = client.c;
        // The record's callback has to be in place before zulopw_init_events runs, since that call
        // makes the choice.
        if (k.record_has)
            zulopw_update_callback(&c, k.record_has, &record_data);
        pw_stream_events events{};
        // The rows pass versions 0, 3, 2 and 1, below, at and above the 2 that must come out each
        // time.
        events.version = k.version;
        events.process = some_process;
        events.drained = some_process;
        zulopw_init_events(&c, k.given, k.given ? &host_data : nullptr, events);
        EXPECT_EQ(c.events.version, 2u);
        EXPECT_EQ(c.events.process, some_process);
        EXPECT_EQ(c.events.drained, some_process) << "the table is copied whole";
        EXPECT_EQ(c.callback, k.callback);
        EXPECT_EQ(c.callback_data, k.data);
    }
}

// A record that missed a building block gets no loop and no stream; the
// property set stays the caller's.
TEST_F(BuildingBlocks, InitStreamNeedsBufferAndEvents)
{
    // Each of the two records lacks exactly one step: this one has buffers but no events, the
    // other has events but no buffers.
    PreparedClient without_events;
    zulopw_client without_buffer{};
    pw_stream_events events{};
    events.process = some_process;
    zulopw_init_events(&without_buffer, nullptr, nullptr, events);

    for (zulopw_client *c : {&without_events.c, &without_buffer}) {
        pw_properties *props = pw_properties_new("media.type", "Audio", nullptr);
        // The refusal is silent: no line is printed, unlike a failed connect.
        EXPECT_EQ(stdout_of([&] { zulopw_init_stream(c, props); }), "");
        EXPECT_EQ(c->loop, nullptr);
        EXPECT_EQ(c->stream, nullptr);
        EXPECT_EQ(c->props, nullptr);
        // Freeing is right only because the refused call left the set alone; had a stream taken
        // it, this would be a double free.
        pw_properties_free(props);
    }
}

class FormatParameter : public BuildingBlocks, public testing::WithParamInterface<uint32_t> {};

// Without a server the connect fails with a line, and the record keeps no
// loop or stream; the format parameter built on the way is in pod_buf.
TEST_P(FormatParameter, BuiltIntoPodBuf)
{
    const uint32_t channels = GetParam();
    PreparedClient client(44100, channels);
    zulopw_client &c = client.c;
    pw_stream_events events{};
    events.process = some_process;
    zulopw_init_events(&c, nullptr, nullptr, events);

    pw_properties *props = pw_properties_new("media.type", "Audio", "media.category", "Playback", nullptr);
    // Here the set is not freed afterwards, in contrast to the refused call above, because the
    // stream takes it over even though the connect fails.
    const std::string out = stdout_of([&] { zulopw_init_stream(&c, props); });
    EXPECT_EQ(lines_in(out), 1) << out;
    EXPECT_EQ(c.loop, nullptr);
    EXPECT_EQ(c.stream, nullptr);
    EXPECT_EQ(c.props, nullptr) << "the stream took the property set and released it";

    // The parameter outlives the failed stream because it was built in the record's own buffer.
    const auto *pod = reinterpret_cast<const spa_pod *>(c.pod_buf);
    ASSERT_TRUE(spa_pod_is_object_type(pod, SPA_TYPE_OBJECT_Format));
    EXPECT_EQ(SPA_POD_OBJECT_ID(pod), uint32_t(SPA_PARAM_EnumFormat));
    EXPECT_LE(SPA_POD_SIZE(pod), c.pod_size);

    uint32_t media_type = 0, media_subtype = 0;
    ASSERT_GE(spa_format_parse(pod, &media_type, &media_subtype), 0);
    EXPECT_EQ(media_type, uint32_t(SPA_MEDIA_TYPE_audio));
    EXPECT_EQ(media_subtype, uint32_t(SPA_MEDIA_SUBTYPE_raw));

    spa_audio_info_raw info;
    // Filled with a pattern first, so a field that the parser leaves alone shows up as garbage and
    // cannot pass for a plausible zero.
    memset(&info, 0xab, sizeof info);
    ASSERT_GE(spa_format_audio_raw_parse(pod, &info), 0);
    EXPECT_EQ(info.format, SPA_AUDIO_FORMAT_S16_LE);
    EXPECT_EQ(info.rate, 44100u);
    EXPECT_EQ(info.channels, channels);
    EXPECT_EQ(info.flags & SPA_AUDIO_FLAG_UNPOSITIONED, 0u) << "a position array is offered";
    for (uint32_t i = 0; i < channels; i++)
        EXPECT_EQ(info.position[i], uint32_t(SPA_AUDIO_CHANNEL_UNKNOWN)) << i;

    // The properties in their order, and the position array's length and type.
    std::vector<uint32_t> keys;
    const spa_pod_prop *prop;
    SPA_POD_OBJECT_FOREACH(reinterpret_cast<const spa_pod_object *>(pod), prop)
    {
        keys.push_back(prop->key);
        if (prop->key == SPA_FORMAT_AUDIO_position) {
            uint32_t n = 0;
            ASSERT_NE(spa_pod_get_array(&prop->value, &n), nullptr);
            EXPECT_EQ(n, channels);
            EXPECT_EQ(SPA_POD_ARRAY_VALUE_TYPE(&prop->value), uint32_t(SPA_TYPE_Id));
        }
    }
    // Comparing whole vectors checks the number of properties as well as their order, so an extra
    // one fails too.
    const std::vector<uint32_t> order = {SPA_FORMAT_mediaType,    SPA_FORMAT_mediaSubtype, SPA_FORMAT_AUDIO_format,
                                         SPA_FORMAT_AUDIO_rate,   SPA_FORMAT_AUDIO_channels,
                                         SPA_FORMAT_AUDIO_position};
    EXPECT_EQ(keys, order);
}

INSTANTIATE_TEST_SUITE_P(Channels, FormatParameter, testing::Values(2u, 1u));

// Start resets the cursors from the record's current capacity, which a
// buffer swap may have changed; a record without a loop starts nothing.
TEST_F(BuildingBlocks, StartResetsCursorsFromTheCurrentCapacity)
{
    PreparedClient client;
    zulopw_client &c = client.c;
    const uint32_t size = 441000;
    // The replaced block comes back to the caller, who frees it. The new one has the same layout
    // as the first, the capacity plus one second of audio: 441000 + 44100 * 4 = 617400 bytes.
    free(zulopw_replace_buffer(&c, calloc(size + 44100 * 4, 1), size));
    // Neither value is one that a start would set, so a cursor that is not reset is noticed.
    c.write_pos = 400;
    c.read_pos = 12;
    EXPECT_EQ(zulopw_start(&c), 0);
    EXPECT_EQ(c.write_pos, 0);
    // 441000 - 64 * 4 = 440744, one period below the new capacity; the old capacity would give
    // 1763744.
    EXPECT_EQ(c.read_pos, int32_t(size - 64 * 4));
    c.write_pos = 400;
    EXPECT_EQ(zulopw_stop(&c), 0);
    EXPECT_EQ(c.write_pos, 400) << "stop keeps pending audio";
    EXPECT_EQ(zulopw_start(&c), 0);
    EXPECT_EQ(c.write_pos, 0) << "start again drops it";
}

class Create : public BuildingBlocks {};

// No server: null with the reason, and nothing stays live, so the next
// creation fails the same way rather than finding a client.
TEST_F(Create, WithoutServerReturnsNullEveryTime)
{
    for (uint32_t profile : {3u, 5u}) {
        zuloexp_profile = profile;
        // The banner comes first and the reason for the failure second, which makes the two lines
        // expected below.
        const std::string banner = std::string("Experimental API enabled. Initializing profile '") +
                                   std::to_string(profile) + "' (" + zuloexp_name_by_profile(profile) + ")\n";
        std::string first;
        for (int attempt = 0; attempt < 2; attempt++) {
            SCOPED_TRACE(std::to_string(profile) + " attempt " + std::to_string(attempt));
            zulopw_client *c = nullptr;
            const std::string out = stdout_of([&] { c = zulopw_create("unit", nullptr, nullptr); });
            EXPECT_EQ(c, nullptr);
            EXPECT_EQ(out.rfind(banner, 0), 0u) << out;
            EXPECT_EQ(lines_in(out), 2) << out;
            // The first output is kept and the second has to equal it, so a client left over from
            // the first attempt would show as a different message.
            if (attempt == 0)
                first = out;
            else
                EXPECT_EQ(out, first);
        }
    }
}

// One row of CreateRefuses: a configuration in which a single setting, or its combination with
// another, is outside the limits.
struct Refusal {
    const char *name;
    int32_t channels, fpc, rate;
    uint32_t profile;
    const char *mention; // what the line must name
};

class CreateRefuses : public Create, public testing::WithParamInterface<Refusal> {};

// One line naming the value, null, and nothing built: the same refusal again.
TEST_P(CreateRefuses, WithOneLine)
{
    const Refusal &r = GetParam();
    zulo_config->channels = r.channels;
    zulo_config->fpc = r.fpc;
    zulo_config->rate = r.rate;
    zuloexp_profile = r.profile;
    // The second attempt shows that the first refusal left nothing behind that changes the answer.
    for (int attempt = 0; attempt < 2; attempt++) {
        zulopw_client *c = nullptr;
        const std::string out = stdout_of([&] { c = zulopw_create("unit", nullptr, nullptr); });
        EXPECT_EQ(c, nullptr);
        EXPECT_EQ(lines_in(out), 1) << out;
        EXPECT_NE(out.find(r.mention), std::string::npos) << out;
    }
}

// A period may not exceed the capacity. At 2 channels 1764000 / 4 = 441000 frames fit, so 441001
// is one too many; at 64 channels 1764000 / 128 = 13781.25, so 13782 is refused. The mention
// strings name the setting with its value, so a row fails if another check answers first.
INSTANTIATE_TEST_SUITE_P(
    Limits, CreateRefuses,
    testing::Values(Refusal{"no_channels", 0, 64, 44100, 3, "channels 0"},
                    Refusal{"channels_65", 65, 64, 44100, 3, "channels 65"},
                    Refusal{"channels_negative", -1, 64, 44100, 3, "channels -1"},
                    Refusal{"fpc_0", 2, 0, 44100, 3, "fpc 0"}, Refusal{"fpc_negative", 2, -1, 44100, 3, "fpc -1"},
                    Refusal{"rate_0", 2, 64, 0, 3, "rate 0"},
                    Refusal{"rate_negative", 2, 64, -44100, 3, "rate -44100"},
                    Refusal{"fpc_beyond_capacity", 2, 441001, 44100, 3, "fpc 441001"},
                    Refusal{"fpc_beyond_capacity_64_channels", 64, 13782, 44100, 3, "fpc 13782"},
                    Refusal{"rate_overflows_the_block", 2, 64, INT32_MAX, 3, "rate 2147483647"},
                    // A block past INT32_MAX would let the signed write cursor overflow.
                    Refusal{"block_beyond_signed_positions", 64, 64, 20000000, 3, "rate 20000000"},
                    Refusal{"profile_6", 2, 64, 44100, 6, "profile 6"},
                    Refusal{"profile_9", 2, 64, 44100, 9, "profile 9"}),
    [](const testing::TestParamInfo<Refusal> &info) { return std::string(info.param.name); });

TEST_F(Create, RefusesStableWithExactlyItsLine)
{
    // The whole output is compared, so a banner printed ahead of the refusal would fail the test.
    zuloexp_profile = 0;
    for (int attempt = 0; attempt < 2; attempt++) {
        zulopw_client *c = nullptr;
        EXPECT_EQ(stdout_of([&] { c = zulopw_create("unit", nullptr, nullptr); }), "Stable API unimplemented\n");
        EXPECT_EQ(c, nullptr);
    }
}

// The edges of the limits are admitted: creation goes on to the connect,
// which fails here for want of a server.
TEST_F(Create, AdmitsTheEdgesOfTheLimits)
{
    // The largest periods that fit: 882000 * 2 and 441000 * 4 fill the 1764000 bytes exactly, and
    // 13781 * 128 = 1763968 leaves 32 bytes, less than one frame of 128. One frame more in the
    // last two rows is refused by CreateRefuses.
    const struct {
        int32_t channels, fpc;
    } edges[] = {{1, 882000}, {2, 441000}, {64, 13781}};
    for (const auto &e : edges) {
        SCOPED_TRACE(std::to_string(e.channels) + " channels, fpc " + std::to_string(e.fpc));
        zulo_config->channels = e.channels;
        zulo_config->fpc = e.fpc;
        zulopw_client *c = nullptr;
        const std::string out = stdout_of([&] { c = zulopw_create("unit", nullptr, nullptr); });
        EXPECT_EQ(c, nullptr);
        // Only the start is compared, because the failed connect adds its own text. Reaching the
        // banner already proves that the limits let the values through.
        EXPECT_EQ(out.rfind("Experimental API enabled. Initializing profile '3' (notif_spice)\n", 0), 0u) << out;
    }
}

TEST(Lifecycle, NullClientGivesZeroAndALine)
{
    // The three functions share one signature, so a single loop covers them. The result starts at
    // -1, so a 0 can only come from the call.
    for (int (*call)(zulopw_client *) : {zulopw_start, zulopw_stop, zulopw_destroy}) {
        int result = -1;
        EXPECT_EQ(lines_in(stdout_of([&] { result = call(nullptr); })), 1);
        EXPECT_EQ(result, 0);
    }
}

// Teardown of a record without a loop releases its buffers and clears the
// fields; start, stop and destroy afterwards are harmless.
TEST_F(BuildingBlocks, DestroyedRecordIsHarmless)
{
    PreparedClient client;
    zulopw_client &c = client.c;
    zulopw_init_events(&c, nullptr, nullptr, pw_stream_events{});
    // The fields are read after this call, so zulopw_destroy must release what the record holds
    // but not the record itself, which belongs to PreparedClient.
    EXPECT_EQ(zulopw_destroy(&c), 0);
    EXPECT_EQ(c.format, nullptr);
    EXPECT_EQ(c.sbuf, nullptr);
    EXPECT_EQ(c.pod_buf, nullptr);
    EXPECT_EQ(c.loop, nullptr);
    EXPECT_EQ(c.stream, nullptr);

    int results[4] = {-1, -1, -1, -1};
    // The output is captured but not checked, as the test makes no claim about what these calls
    // print. Destroying twice in a row would free a buffer again if its field had not been
    // cleared.
    stdout_of([&] {
        results[0] = zulopw_start(&c);
        results[1] = zulopw_stop(&c);
        results[2] = zulopw_destroy(&c);
        results[3] = zulopw_destroy(&c);
    });
    for (int result : results)
        EXPECT_EQ(result, 0);
    EXPECT_EQ(c.sbuf, nullptr);
}

} // namespace
