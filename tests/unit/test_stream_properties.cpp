// SPDX-License-Identifier: MIT
// Stream properties set in code: what is refused and what is kept until
// creation, which refuses an audio.position that does not fit the channels
// before anything is built. (Their arrival on the node is the end-to-end
// tier's.)
#include "no_server.h"
#include "unit_support.h"

#include <pipewire/pipewire.h>

#include <cerrno>

using zulo_test::stdout_of;

namespace {

testing::Environment *const no_server = testing::AddGlobalTestEnvironment(new zulo_test::NoServer);

using StreamProperty = zulo_test::DefaultConfig;

TEST_F(StreamProperty, SetInCode)
{
    struct Case {
        const char *key, *value;
        int result;
        const char *line;
    };
    const Case cases[] = {
        {"media.role", "Music", 0, ""},
        {"media.role", nullptr, 0, ""}, // back to the library's own
        {"node.name", "", 0, ""},       // an empty value goes to PipeWire as given
        {"zulo.made-up", "yes", 0, ""},
        {"audio.position", "FL,FR", 0, ""},
        {"audio.position", "[ FL FR ]", 0, ""},
        {"audio.position", "MONO", 0, ""},
        {"audio.position", "FL,XX", -EINVAL,
         "zulo_config_set_stream_property: audio.position 'FL,XX' is not a list of channel positions such as "
         "\"FL,FR\" ('XX' is no channel); nothing set\n"},
        {"audio.position", "FL,3", -EINVAL,
         "zulo_config_set_stream_property: audio.position 'FL,3' is not a list of channel positions such as "
         "\"FL,FR\" ('3' is no channel); nothing set\n"},
        {"audio.position", "UNK", -EINVAL,
         "zulo_config_set_stream_property: audio.position 'UNK' is not a list of channel positions such as "
         "\"FL,FR\" ('UNK' is no channel); nothing set\n"},
        {"audio.position", " , ", -EINVAL,
         "zulo_config_set_stream_property: audio.position ' , ' is not a list of channel positions such as "
         "\"FL,FR\" (no channel); nothing set\n"},
        {nullptr, "x", -EINVAL, "zulo_config_set_stream_property: a stream property needs a key; nothing set\n"},
        {"", "x", -EINVAL, "zulo_config_set_stream_property: a stream property needs a key; nothing set\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key ? c.key : "(null)") + "=" + (c.value ? c.value : "(null)"));
        int result = 1;
        EXPECT_EQ(stdout_of([&] { result = zulo_config_set_stream_property(c.key, c.value); }), c.line);
        EXPECT_EQ(result, c.result);
    }
}

// The channels the configuration asks for decide; zulo_config_init forgets
// the position list (the creation then fails only for want of a server).
TEST_F(StreamProperty, PositionsMustFitTheChannels)
{
    ASSERT_EQ(zulo_config_set_stream_property("audio.position", "FL,FR,FC"), 0);
    zulopw_client *c = nullptr;
    EXPECT_EQ(stdout_of([&] { c = zulopw_create("unit", nullptr, nullptr); }),
              "zulopw_create: audio.position 'FL,FR,FC' names 3 channels, the client has 2; no client\n");
    EXPECT_EQ(c, nullptr);

    zulo_config->channels = 3;
    const std::string fits = stdout_of([&] { c = zulopw_create("unit", nullptr, nullptr); });
    EXPECT_EQ(c, nullptr);
    EXPECT_NE(fits.find("cannot connect to the PipeWire server"), std::string::npos) << fits;

    zulo_config_init(nullptr);
    const std::string cleared = stdout_of([&] { c = zulopw_create("unit", nullptr, nullptr); });
    EXPECT_EQ(cleared.find("audio.position"), std::string::npos) << cleared;
    EXPECT_NE(cleared.find("cannot connect to the PipeWire server"), std::string::npos) << cleared;
}

TEST(NodeId, InvalidWithoutAClient) { EXPECT_EQ(zulopw_get_node_id(nullptr), SPA_ID_INVALID); }

} // namespace
