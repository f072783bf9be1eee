// SPDX-License-Identifier: MIT
// The profile table after load, the name lookups, and the dispatch of the
// host's transfer calls to the active row.
#include "unit_support.h"

#include <cstdlib>
#include <cstring>

using zulo_test::lines_in;
using zulo_test::PreparedClient;
using zulo_test::stdout_of;

namespace {

// With 8-byte pointers a row is 128 bytes. A row that grew or shrank would break binaries built
// against the exported table, so the build stops here.
static_assert(sizeof(zuloexp_entry) == 16 * sizeof(void *), "the exported table's rows are sixteen slots wide");

// Read during static initialisation, before any test body runs. The tests below assign
// zuloexp_profile freely, so a read inside a test could give a leftover value instead of the one
// set at load.
const uint32_t profile_at_load = zuloexp_profile;

// Brings operations of different signatures to the table's one slot type. The result serves for
// comparing addresses only; calling through it would need a cast back to the function's real type.
template <typename F> zuloexp_op op(F f) { return reinterpret_cast<zuloexp_op>(f); }

// The four slots of a row that can hold a function; the reserved ones have no field here because
// they are expected null in each row.
struct Row {
    zuloexp_op get, send;
    void (*process)(void *);
    void (*callback)(void *);
};

// Indexed by profile id. Rows 2, 3 and 4 share one process callback and differ in their transfer
// pair and second callback. Rows 1 and 7 have a process callback but nothing for the host to call,
// and row 6 is empty. Row 0 keeps two operations of another shape in its transfer slots, so it
// needs tests of its own further down.
const Row expected_table[8] = {
    {op(zulopw_update_process), op(zulopw_replace_buffer), nullptr, nullptr},
    {nullptr, nullptr, process_audio_format, nullptr},
    {op(zulopw_get_sbuf_notif_callback), op(zulopw_send_sbuf_notif_callback), process_notif_callback, nullptr},
    {op(zulopw_get_sbuf_notif_spice), op(zulopw_send_sbuf_notif_spice), process_notif_callback, callback_notif_spice},
    {op(zulopw_get_sbuf_signal_spice), op(zulopw_send_sbuf_signal_spice), process_notif_callback,
     callback_signal_spice},
    {op(zulopw_get_sbuf_twin_cursor), op(zulopw_send_sbuf_twin_cursor), process_twin_cursor, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
    {nullptr, nullptr, process_sine, nullptr},
};

void expect_table_as_loaded()
{
    // Checks the saved copy, not the live variable, so the answer does not depend on which tests
    // ran before.
    EXPECT_EQ(profile_at_load, 3u);
    for (int id = 0; id < 8; id++) {
        SCOPED_TRACE("row " + std::to_string(id));
        const zuloexp_entry &row = zulo_experiment_dispatcher[id];
        EXPECT_EQ(row.get_sbuf, expected_table[id].get);
        EXPECT_EQ(row.send_sbuf, expected_table[id].send);
        EXPECT_EQ(row.process, expected_table[id].process);
        EXPECT_EQ(row.callback, expected_table[id].callback);
        // Reserved slots must stay null: a value here means something was registered past the four
        // known slots.
        for (void *slot : row.reserved)
            EXPECT_EQ(slot, nullptr);
    }
}

TEST(ProfileTable, FilledOnceByTheConstructor)
{
    expect_table_as_loaded();
}

TEST(ProfileTable, RegisteringAgainStoresTheSameValues)
{
    zuloexp_entry before[8];
    // A byte copy of all eight rows, reserved slots included, so that a stray write anywhere in
    // the table shows up in the memcmp.
    memcpy(before, zulo_experiment_dispatcher, sizeof before);
    zuloexp_pw();
    zuloexp_callbacks();
    EXPECT_EQ(memcmp(before, zulo_experiment_dispatcher, sizeof before), 0);
    // The memcmp only proves that nothing changed; this also proves that the unchanged values are
    // the expected ones.
    expect_table_as_loaded();
}

// One lookup and its whole outcome. `line` is the exact text expected on stdout, with "" meaning
// that nothing is printed.
struct NameCase {
    const char *name;
    uint32_t current; // zuloexp_profile at the call
    uint32_t id;
    const char *line;
};

// NullNameIsUnknown sets no profile itself and expects 3 back, so it relies on the current profile
// being 3 when it starts.
class ProfileNames : public zulo_test::DefaultConfig {};

TEST_F(ProfileNames, NameToId)
{
    // Names match exactly: another case or a trailing space makes them unknown. An unknown name
    // gives back the current id, so 9 comes back as 9 although the table ends at 7. "notif_spice"
    // is looked up under 5 because under 3 its own id and the fallback would be the same number.
    const NameCase cases[] = {
        {"stable", 3, 0, ""},
        {"audio_format", 3, 1, ""},
        {"notif_callback", 3, 2, ""},
        {"notif_spice", 5, 3, ""},
        {"signal_spice", 3, 4, ""},
        {"twin_cursor", 3, 5, ""},
        {"Twin_cursor", 3, 3, "Invalid profile 'Twin_cursor'\n"},
        {"", 3, 3, "Invalid profile ''\n"},
        {"twin_cursor ", 3, 3, "Invalid profile 'twin_cursor '\n"},
        {"bogus", 3, 3, "Invalid profile 'bogus'\n"},
        {"bogus", 5, 5, "Invalid profile 'bogus'\n"}, // the current id, not a fixed one
        {"bogus", 9, 9, "Invalid profile 'bogus'\n"},
    };
    for (const NameCase &c : cases) {
        SCOPED_TRACE(std::string("'") + c.name + "' under " + std::to_string(c.current));
        zuloexp_profile = c.current;
        // No case expects 99, so an id that was never assigned cannot pass for a result.
        uint32_t id = 99;
        EXPECT_EQ(stdout_of([&] { id = zuloexp_profile_by_name(c.name); }), c.line);
        EXPECT_EQ(id, c.id);
        EXPECT_EQ(zuloexp_profile, c.current) << "a lookup changes nothing";
    }
}

TEST_F(ProfileNames, NullNameIsUnknown)
{
    uint32_t id = 99;
    const std::string out = stdout_of([&] { id = zuloexp_profile_by_name(nullptr); });
    EXPECT_EQ(lines_in(out), 1);
    // rfind with position 0 is a starts-with test. What is printed for the null name itself is
    // left open; only the opening and the single line are fixed.
    EXPECT_EQ(out.rfind("Invalid profile '", 0), 0u) << out;
    EXPECT_EQ(id, 3u);
}

TEST_F(ProfileNames, IdToName)
{
    const struct {
        uint32_t id;
        const char *name;
    } cases[] = {
        {0, "stable"},      {1, "audio_format"}, {2, "notif_callback"}, {3, "notif_spice"}, {4, "signal_spice"},
        {5, "twin_cursor"}, {6, "invalid"},      {7, "invalid"},        {8, "invalid"},     {UINT32_MAX, "invalid"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(zuloexp_name_by_profile(c.id), c.name) << c.id;
    // Ids 6 and 7 lie inside the table but have no name: the array holds null there, and the
    // lookup turns that into "invalid" instead of handing the null on.
    EXPECT_EQ(zuloexp_profile_name[6], nullptr);
    EXPECT_EQ(zuloexp_profile_name[7], nullptr);
}

// A record of the test's own, ready for the host-side operations; no stream.
class Dispatch : public zulo_test::DefaultConfig {
protected:
    // The events start zeroed, so unless a test passes a process callback the record's is null,
    // and a later change to it is easy to detect.
    static void install_events(zulopw_client &c, void (*process)(void *) = nullptr)
    {
        pw_stream_events events{};
        events.process = process;
        zulopw_init_events(&c, nullptr, nullptr, events);
    }
};

// A row's transfer pair with its real signatures, so a test can call the operations directly and
// compare them with the dispatch.
struct TransferRow {
    const char *name;
    uint32_t id;
    void *(*get)(zulopw_client *);
    int32_t (*send)(zulopw_client *, int32_t);
};

// Dispatch is already a gtest fixture, so only the parameter interface is added; TestWithParam
// would bring in a second testing::Test base.
class TransferDispatch : public Dispatch, public testing::WithParamInterface<TransferRow> {};

// The same calls through the dispatch (variadic and typed) on two records
// and straight to the row's operations on a third give the same results,
// lines and cursors.
TEST_P(TransferDispatch, ReachesTheActiveRowUnchanged)
{
    const TransferRow &row = GetParam();
    // Each transfer moves its record's write cursor, so the three routes need a record each to
    // start every step from the same position.
    PreparedClient via_dispatch, via_typed, direct;
    install_events(via_dispatch.c);
    install_events(via_typed.c);
    install_events(direct.c);
    zuloexp_profile = row.id;

    // A plain block, a refused negative count, nothing, a count clamped to
    // the write room (44100 frames), and one more block.
    for (int32_t frames : {100, -3, 0, 44101, 7}) {
        SCOPED_TRACE(frames);
        // Byte offset where this step's block must start. At four bytes a frame the steps start at
        // 0, 400, 400, 400 and 176800: the refused and the empty release leave the cursor where it
        // was.
        const int32_t at = direct.c.write_pos;
        void *got = nullptr, *want = nullptr;
        // Each get finds the last block answered, as the realtime side
        // leaves it for the lock-step rows.
        __atomic_store_n(&buffer_ready, 0, __ATOMIC_RELEASE);
        const std::string got_get = stdout_of([&] { got = zulopw_get_buffer(&via_dispatch.c); });
        __atomic_store_n(&buffer_ready, 0, __ATOMIC_RELEASE);
        int16_t *typed = nullptr;
        const std::string typed_get = stdout_of([&] { typed = zulopw_write_begin(&via_typed.c); });
        __atomic_store_n(&buffer_ready, 0, __ATOMIC_RELEASE);
        const std::string want_get = stdout_of([&] { want = row.get(&direct.c); });
        ASSERT_NE(want, nullptr);
        // Each pointer is checked against its own record's buffer, since the three buffers have
        // different addresses and only the offset is common.
        EXPECT_EQ(want, direct.c.sbuf + at);
        EXPECT_EQ(got, via_dispatch.c.sbuf + at);
        EXPECT_EQ(static_cast<void *>(typed), via_typed.c.sbuf + at);
        EXPECT_EQ(got_get, want_get);
        EXPECT_EQ(typed_get, want_get);

        // Preset to a value that neither success (0) nor refusal (-1) gives.
        intptr_t got_result = 99;
        int32_t want_result = 99;
        int32_t typed_result = 99;
        const std::string got_send = stdout_of([&] { got_result = zulopw_release_buffer(&via_dispatch.c, frames); });
        const std::string typed_send = stdout_of([&] { typed_result = zulopw_write_end(&via_typed.c, frames); });
        const std::string want_send = stdout_of([&] { want_result = row.send(&direct.c, frames); });
        // Only the negative count is refused. The clamped 44101 still reports 0, so a caller
        // cannot tell from the result that a frame was dropped.
        EXPECT_EQ(want_result, frames < 0 ? -1 : 0);
        // The variadic release returns intptr_t because row 0 hands back a pointer through it; -1
        // has to survive the widening with its sign.
        EXPECT_EQ(got_result, intptr_t(want_result));
        EXPECT_EQ(typed_result, want_result);
        EXPECT_EQ(got_send, want_send);
        EXPECT_EQ(typed_send, want_send);
        EXPECT_EQ(via_dispatch.c.write_pos, direct.c.write_pos);
        EXPECT_EQ(via_typed.c.write_pos, direct.c.write_pos);
    }
    // 44207 frames of four bytes, 176828 in all: -3 and 0 add nothing, and 44101 counts as 44100.
    EXPECT_EQ(direct.c.write_pos, (100 + 44100 + 7) * 4);
    // buffer_ready is shared by the whole process, so the last block is marked answered here to
    // keep it from reaching the next test.
    __atomic_store_n(&buffer_ready, 0, __ATOMIC_RELEASE);
}

// Each typed get gives its own sample format's position through the row, as
// the row's get does, and refuses a client of the other format: null, a line
// once per client naming the call that fits, nothing opened.
TEST_P(TransferDispatch, TypedGetsGiveOnlyTheClientsOwnFormat)
{
    const TransferRow &row = GetParam();
    // Two channels in both records, so a frame is 4 bytes in the first and 8 in the second.
    PreparedClient s16, f32(44100, 2, SPA_AUDIO_FORMAT_F32_LE);
    install_events(s16.c);
    install_events(f32.c);
    zuloexp_profile = row.id;
    // `fits` is the get for the client's own format and `other` the one it must refuse, with
    // `line` as the refusal's text.
    struct Case {
        zulopw_client *c;
        void *(*fits)(zulopw_client *);
        void *(*other)(zulopw_client *);
        const char *line;
        int32_t stride;
    };
    // These wrappers give both typed gets the one void * signature that Case stores.
    auto begin_s16 = [](zulopw_client *c) -> void * { return zulopw_write_begin(c); };
    auto begin_f32 = [](zulopw_client *c) -> void * { return zulopw_write_begin_f32(c); };
    const Case cases[] = {
        {&s16.c, begin_s16, begin_f32,
         "zulopw_write_begin_f32: the client plays s16 frames; write them through zulopw_write_begin\n", 4},
        {&f32.c, begin_f32, begin_s16,
         "zulopw_write_begin: the client plays f32 frames; write them through zulopw_write_begin_f32\n", 8},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.stride);
        // The same refusal twice: the first pass expects the line, the second silence, while the
        // null result must repeat.
        for (const char *line : {k.line, ""}) {
            __atomic_store_n(&buffer_ready, 0, __ATOMIC_RELEASE);
            // Starts non-null, so the null checked below can only come from the call.
            void *refused = k.c;
            EXPECT_EQ(stdout_of([&] { refused = k.other(k.c); }), line);
            EXPECT_EQ(refused, nullptr);
            // A refused get must not count as an open block, or the fitting get that follows would
            // not start from a clean record.
            EXPECT_EQ(__atomic_load_n(&k.c->get_open, __ATOMIC_ACQUIRE), 0);
        }
        __atomic_store_n(&buffer_ready, 0, __ATOMIC_RELEASE);
        void *at = nullptr;
        EXPECT_EQ(stdout_of([&] { at = k.fits(k.c); }), "");
        EXPECT_EQ(at, k.c->sbuf);
        EXPECT_EQ(zulopw_write_end(k.c, 100), 0);
        // 100 frames end at byte 400 for s16 and 800 for f32. The refused gets before them moved
        // nothing.
        EXPECT_EQ(k.c->write_pos, 100 * k.stride);
    }
    __atomic_store_n(&buffer_ready, 0, __ATOMIC_RELEASE);
}

// Rows 2 to 5 are the ones whose pair has the get and send shape. The name becomes part of the
// test's name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, TransferDispatch,
                         testing::Values(TransferRow{"notif_callback", 2, zulopw_get_sbuf_notif_callback,
                                                     zulopw_send_sbuf_notif_callback},
                                         TransferRow{"notif_spice", 3, zulopw_get_sbuf_notif_spice,
                                                     zulopw_send_sbuf_notif_spice},
                                         TransferRow{"signal_spice", 4, zulopw_get_sbuf_signal_spice,
                                                     zulopw_send_sbuf_signal_spice},
                                         TransferRow{"twin_cursor", 5, zulopw_get_sbuf_twin_cursor,
                                                     zulopw_send_sbuf_twin_cursor}),
                         [](const testing::TestParamInfo<TransferRow> &info) { return std::string(info.param.name); });

// Only its address matters: it differs from the callback installed first, which makes the
// replacement visible.
void replacement_process(void *) {}

// Row 0: get replaces the process callback, release swaps the sample buffer.
TEST_F(Dispatch, StableReachesUpdateProcessAndReplaceBuffer)
{
    PreparedClient client;
    zulopw_client &c = client.c;
    install_events(c, process_twin_cursor);
    // A non-zero cursor, so that a swap which reset it would be noticed.
    c.write_pos = 40;
    const int32_t read_pos = c.read_pos;
    zuloexp_profile = 0;

    void *result = &c;
    EXPECT_EQ(stdout_of([&] { result = zulopw_get_buffer(&c, replacement_process); }), "");
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(c.events.process, replacement_process);

    const uint32_t size = 441000; // 2.5 s up to the wrap point, one second of room past it
    // 617400 bytes: `size` up to the wrap point plus 176400 of room. The release is told `size`
    // alone, so the room has to be allocated on top of it.
    auto *fresh = static_cast<uint8_t *>(calloc(size + 44100 * 4, 1));
    ASSERT_NE(fresh, nullptr);
    // Kept before the swap overwrites c.sbuf, to compare with the address the release returns.
    uint8_t *const previous = c.sbuf;
    intptr_t swapped = 0;
    EXPECT_EQ(stdout_of([&] { swapped = zulopw_release_buffer(&c, static_cast<void *>(fresh), size); }), "");
    EXPECT_EQ(reinterpret_cast<uint8_t *>(swapped), previous);
    EXPECT_EQ(c.sbuf, fresh);
    EXPECT_EQ(c.capacity, size);
    EXPECT_EQ(c.write_pos, 40) << "cursors stay";
    EXPECT_EQ(c.read_pos, read_pos);
    free(previous); // ours now; the record frees `fresh` with its other buffers
}

// Rows without host-side operations, and ids past the table: a line, null
// from get, -1 from release, and the record untouched. The typed pair finds
// no write position in row 0 (stable) either.
TEST_F(Dispatch, RowWithoutTheOperation)
{
    PreparedClient client;
    install_events(client.c);
    // Row 0 lacks only the typed operations, 1 and 7 have just a process callback, 6 is empty, and
    // the rest lie past the table, up to the largest id.
    for (uint32_t id : {0u, 1u, 6u, 7u, 8u, 9u, UINT32_MAX}) {
        SCOPED_TRACE(id);
        zuloexp_profile = id;
        // The id is printed as unsigned: UINT32_MAX must appear as 4294967295, not -1.
        const std::string name = "profile " + std::to_string(id);
        int16_t *typed = nullptr;
        const std::string begin_line = stdout_of([&] { typed = zulopw_write_begin(&client.c); });
        EXPECT_EQ(typed, nullptr);
        EXPECT_EQ(begin_line.rfind("zulopw_write_begin: " + name, 0), 0u) << begin_line;
        // Preset to the success value, so the -1 must come from the call.
        int32_t ended = 0;
        const std::string end_line = stdout_of([&] { ended = zulopw_write_end(&client.c, 64); });
        EXPECT_EQ(ended, -1);
        EXPECT_EQ(end_line.rfind("zulopw_write_end: " + name, 0), 0u) << end_line;
        EXPECT_EQ(client.c.write_pos, 0);
        // Row 0's get slot is filled, so a typed call that checked only for null would run it as
        // if it were a transfer.
        EXPECT_EQ(client.c.events.process, nullptr) << "row 0's get replaced the process callback";
        // Row 0's get takes a process callback as a further argument, which the plain calls below
        // do not pass.
        if (id == 0)
            continue; // the variadic pair's row 0: StableReachesUpdateProcessAndReplaceBuffer

        void *got = &client;
        const std::string get_line = stdout_of([&] { got = zulopw_get_buffer(&client.c); });
        EXPECT_EQ(got, nullptr);
        EXPECT_EQ(lines_in(get_line), 1);
        // The variadic pair's line is only required to name the profile somewhere, while the typed
        // pair's must open with the call's own name.
        EXPECT_NE(get_line.find(name), std::string::npos) << get_line;

        intptr_t result = 0;
        const std::string send_line = stdout_of([&] { result = zulopw_release_buffer(&client.c, 64); });
        EXPECT_EQ(result, -1);
        EXPECT_EQ(lines_in(send_line), 1);
        EXPECT_NE(send_line.find(name), std::string::npos) << send_line;
        // Had the release gone through, 64 frames would have moved the cursor to 256.
        EXPECT_EQ(client.c.write_pos, 0);
    }
}

} // namespace
