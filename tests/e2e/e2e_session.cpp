// SPDX-License-Identifier: MIT
#include "e2e_session.h"

#include <pipewire/thread-loop.h>
#include <yyjson.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unistd.h>

namespace e2e {
namespace {

// One directory per test binary, so that binaries run side by side.
std::string binary_dir() { return std::string(ZULO_TEST_TMP) + "/" + program_invocation_short_name; }

// One object for the whole binary: session(), use_quantum and reference_glitches all work on it.
// Its construction happens during static initialization, the start only in SetUp below.
zulo::test::PwSession the_session;

// Starts the session before any test touches libpipewire, ends it after the last.
class SessionEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        // An exception from the start becomes a fatal failure, on which GoogleTest skips the tests
        // but still runs TearDown, so stop() is also called after a failed start.
        try {
            the_session.start(binary_dir() + "/session");
        } catch (const std::exception &e) {
            FAIL() << "cannot start the private PipeWire session: " << e.what();
        }
    }
    void TearDown() override { the_session.stop(); }
};
// GoogleTest takes ownership and deletes the environment. The variable exists so that the
// registration runs during static initialization, before RUN_ALL_TESTS.
testing::Environment *const environment = testing::AddGlobalTestEnvironment(new SessionEnvironment);

// Returns what the command wrote to stdout. The exit status is dropped, so a command that fails or
// cannot be started shows only as short or empty output.
std::string run_command(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// Flattens a JSON scalar to text: 48000 gives "48000", true gives "true". A null pointer, a real
// number, an array or an object gives "".
std::string json_text(yyjson_val *v)
{
    if (yyjson_is_str(v))
        return yyjson_get_str(v);
    if (yyjson_is_int(v))
        return std::to_string(yyjson_get_sint(v));
    if (yyjson_is_bool(v))
        return yyjson_get_bool(v) ? "true" : "false";
    return "";
}

// A missing or non-integer key gives 0, since the yyjson getters accept null.
uint32_t json_id(yyjson_val *obj, const char *key) { return uint32_t(yyjson_get_uint(yyjson_obj_get(obj, key))); }

} // namespace

zulo::test::PwSession &session() { return the_session; }

std::string file_path(const std::string &name)
{
    std::filesystem::create_directories(binary_dir());
    return binary_dir() + "/" + name;
}

void use_quantum(int frames)
{
    the_session.force_quantum(frames);
    sleep_s(0.2); // the graph takes it at its next recalculation
}

zulo::test::GlitchFigures reference_glitches(const std::vector<int16_t> &pattern, int latency_frames)
{
    // Called only because it creates the directory that is passed on below.
    file_path(""); // the directory
    return zulo::test::reference_glitches(the_session, pattern, zulo::test::PwSession::kRate,
                                          zulo::test::PwSession::kChannels, binary_dir(), latency_frames);
}

bool wait_until(const std::function<bool()> &pred, double timeout_s)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (!pred()) {
        // The predicate is asked once more after the deadline, so a change during the last sleep
        // still counts, and a timeout of 0 still asks it.
        if (std::chrono::steady_clock::now() >= deadline)
            return pred();
        sleep_s(0.005);
    }
    return true;
}

pw_stream_state stream_state(zulopw_client *client)
{
    // Between a lost server and the rebuild there is no stream.
    pw_thread_loop_lock(client->loop);
    // The null test and the query share one hold of the lock, so the loop thread cannot take the
    // stream away between them.
    const pw_stream_state state =
        client->stream ? pw_stream_get_state(client->stream, nullptr) : PW_STREAM_STATE_UNCONNECTED;
    pw_thread_loop_unlock(client->loop);
    return state;
}

bool wait_streaming(zulopw_client *client, double timeout_s)
{
    // Each poll takes and releases the loop lock anew, which lets the loop thread move the stream
    // on between polls.
    return wait_until([&] { return stream_state(client) == PW_STREAM_STATE_STREAMING; }, timeout_s);
}

zulopw_stats stats_of(const zulopw_client *client)
{
    zulopw_stats s;
    zulopw_get_stats(client, &s);
    return s;
}

// The first match in dump order, or null; a node without the key never matches, even for an empty
// value. The pointer refers into `nodes`, so the Graph must outlive it.
const Graph::Node *Graph::node_where(const std::string &key, const std::string &value) const
{
    for (const Node &n : nodes) {
        auto it = n.props.find(key);
        if (it != n.props.end() && it->second == value)
            return &n;
    }
    return nullptr;
}

// Returns copies, whatever state the links are in. With one link per channel a stereo stream gives
// two; an unknown sink gives none.
std::vector<Graph::Link> Graph::links_into(uint32_t from, const std::string &sink_name) const
{
    std::vector<Link> found;
    const Node *sink = node_where("node.name", sink_name);
    for (const Link &l : links)
        if (sink && l.output_node == from && l.input_node == sink->id)
            found.push_back(l);
    return found;
}

const Graph::Node *Graph::node(uint32_t id) const
{
    for (const Node &n : nodes)
        if (n.id == id)
            return &n;
    return nullptr;
}

Graph dump_graph()
{
    // The process's environment points at the session; a hung server must not hang us.
    const std::string json = run_command("timeout 5 pw-dump 2>/dev/null");
    Graph graph;
    // Empty or malformed output gives a null document, which the yyjson calls below accept: the
    // loop does not run and the graph stays empty.
    yyjson_doc *doc = yyjson_read(json.data(), json.size(), 0);
    yyjson_val *obj;
    yyjson_arr_iter it = yyjson_arr_iter_with(yyjson_doc_get_root(doc));
    while ((obj = yyjson_arr_iter_next(&it))) {
        const std::string type = json_text(yyjson_obj_get(obj, "type"));
        yyjson_val *info = yyjson_obj_get(obj, "info");
        if (type == "PipeWire:Interface:Node") {
            Graph::Node node{json_id(obj, "id"), {}};
            yyjson_val *key, *props = yyjson_obj_get(info, "props");
            yyjson_obj_iter pit = yyjson_obj_iter_with(props);
            while ((key = yyjson_obj_iter_next(&pit)))
                node.props[yyjson_get_str(key)] = json_text(yyjson_obj_iter_get_val(key));
            // Without a negotiated format the path leads nowhere, and positions stays empty.
            yyjson_val *position = yyjson_ptr_get(info, "/params/Format/0/position"), *channel;
            yyjson_arr_iter cit = yyjson_arr_iter_with(position);
            while ((channel = yyjson_arr_iter_next(&cit)))
                node.positions.push_back(json_text(channel));
            graph.nodes.push_back(std::move(node));
        } else if (type == "PipeWire:Interface:Link") {
            // The end points are in the link's info, unlike a node's id, which sits on the object
            // itself.
            graph.links.push_back({json_id(info, "output-node-id"), json_id(info, "input-node-id"),
                                   json_text(yyjson_obj_get(info, "state"))});
        }
    }
    // Safe to free here because json_text copied every string out of the document.
    yyjson_doc_free(doc);
    return graph;
}

ServerOutOfReach::ServerOutOfReach()
{
    // mkdtemp replaces the X's in place, so dir_ then holds the real name.
    dir_ = file_path("no-server-XXXXXX");
    if (!mkdtemp(dir_.data()))
        ADD_FAILURE() << "mkdtemp " << dir_ << ": " << strerror(errno);
    // Both are redirected because libpipewire looks at PIPEWIRE_RUNTIME_DIR before
    // XDG_RUNTIME_DIR.
    for (const char *name : {"XDG_RUNTIME_DIR", "PIPEWIRE_RUNTIME_DIR"}) {
        const char *old = getenv(name);
        // Copied before setenv, which may invalidate `old`; nullopt keeps an unset variable apart
        // from an empty one, so the destructor can unset it again.
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        setenv(name, dir_.c_str(), 1);
    }
}

ServerOutOfReach::~ServerOutOfReach()
{
    for (const auto &[name, value] : saved_) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    // rmdir removes the directory only if it is still empty.
    rmdir(dir_.c_str());
}

} // namespace e2e
