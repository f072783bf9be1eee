// SPDX-License-Identifier: MIT
// The configuration record, its defaults and the JSON file that overrides them.
#include "zulo_internal.h"

#include <yyjson.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static zulo_config_record zulo_config_;

namespace {

// Applies one unsigned-integer key: prints the change and stores the low 32 bits.
void apply_uint(yyjson_val *root, const char *pointer, const char *label, int32_t &field)
{
    yyjson_val *value = yyjson_ptr_get(root, pointer);
    if (!value || !yyjson_is_uint(value))
        return;
    uint64_t wanted = yyjson_get_uint(value);
    zulo::sayf("Updating audio %s: '%d' -> '%ld'\n", label, field, (long)wanted);
    field = (int32_t)(uint32_t)wanted;
}

// Reads the document at path, or null. Only a regular file is read: opening
// a FIFO would block the host until a writer came, and a device such as
// /dev/zero never ends, so reading it would take all memory. The open does
// not block (O_NONBLOCK), which changes nothing for a regular file's reads.
yyjson_doc *read_regular_file(const char *path)
{
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    FILE *file = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? fdopen(fd, "rb") : nullptr;
    if (!file) {
        close(fd);
        return nullptr;
    }
    yyjson_doc *doc = yyjson_read_fp(file, YYJSON_READ_NOFLAG, nullptr, nullptr);
    fclose(file);
    return doc;
}

// The root's "stream" object: each string member is a stream property of
// the next client. Any other value is refused with a line naming it; where a
// name comes twice, the first member counts, as for the audio keys.
void apply_stream_object(yyjson_val *root)
{
    yyjson_val *stream = yyjson_is_obj(root) ? yyjson_obj_get(root, "stream") : nullptr;
    if (!stream)
        return;
    if (!yyjson_is_obj(stream)) {
        zulo::say("Invalid stream properties: \"stream\" is not an object; none set");
        return;
    }
    size_t index, count;
    yyjson_val *key, *value;
    yyjson_obj_foreach(stream, index, count, key, value)
    {
        const char *name = yyjson_get_str(key);
        if (yyjson_obj_getn(stream, name, yyjson_get_len(key)) != value)
            continue; // a later member of the same name
        if (!yyjson_is_str(value)) {
            zulo::sayf("Invalid stream property '%s': not a string; skipped\n", name);
            continue;
        }
        if (zulo::set_stream_property("parse_json", name, yyjson_get_str(value)) == 0)
            zulo::sayf("Updating stream property: '%s' -> '%s'\n", name, yyjson_get_str(value));
    }
}

// "/audio/format": the sample format of the next client, by name.
void apply_format(yyjson_val *root)
{
    yyjson_val *value = yyjson_ptr_get(root, "/audio/format");
    if (!value)
        return;
    if (!yyjson_is_str(value)) {
        zulo::sayf("Invalid audio format: not a string; the format stays %s\n",
                   zulo::format_name(zulo::configured_format()));
        return;
    }
    const char *from = zulo::format_name(zulo::configured_format());
    if (zulo::set_sample_format("parse_json", yyjson_get_str(value)) == 0)
        zulo::sayf("Updating audio format: '%s' -> '%s'\n", from, yyjson_get_str(value));
}

} // namespace

int parse_json(const char *path)
{
    if (!path)
        return 0;
    yyjson_doc *doc = read_regular_file(path);
    if (!doc)
        return 0;
    yyjson_val *root = yyjson_doc_get_root(doc);
    if (!root) {
        yyjson_doc_free(doc);
        return 0;
    }

    yyjson_val *profile = yyjson_ptr_get(root, "/audio/profile");
    if (profile && yyjson_is_str(profile)) {
        const char *name = yyjson_get_str(profile);
        zulo::sayf("Updating profile: '%s' -> '%s'\n", zuloexp_name_by_profile(*zulo_config_.profile), name);
        *zulo_config_.profile = zuloexp_profile_by_name(name);
    }
    apply_uint(root, "/audio/fpc", "fpc", zulo_config_.fpc);
    apply_uint(root, "/audio/channels", "channels", zulo_config_.channels);
    apply_uint(root, "/audio/depth", "depth", zulo_config_.depth);
    apply_format(root);
    apply_stream_object(root);

    yyjson_doc_free(doc);
    return 1;
}

void zulo_config_init(const char *path)
{
    *zulo::objects.config = &zulo_config_;
    zulo_config_.rate = 44100;
    zulo_config_.fpc = 64;
    zulo_config_.channels = 2;
    zulo_config_.depth = 16;
    zulo_config_.profile = zulo::objects.profile;
    *zulo::objects.profile = 3;
    zulo::clear_stream_properties();
    zulo::reset_sample_format();

    if (parse_json(path) == 0 && path)
        zulo::sayf("Invalid config: '%s'\n", path);
}

int zulo_config_set_profile(const char *name)
{
    uint32_t id = 0;
    while (id < 6 && !(name && strcmp(name, zulo::objects.profile_name[id]) == 0))
        id++;
    if (id == 6) {
        zulo::sayf("zulo_config_set_profile: unknown profile '%s'; the profile stays %s\n", name ? name : "(null)",
                   zuloexp_name_by_profile(*zulo::objects.profile));
        return -EINVAL;
    }
    if (id == 0) {
        zulo::sayf("zulo_config_set_profile: 'stable' builds no client; the profile stays %s\n",
                   zuloexp_name_by_profile(*zulo::objects.profile));
        return -ENOTSUP;
    }
    // A live stream keeps the callbacks it was built with; the host's calls
    // would reach another row's operations.
    if (zulo::client_live()) {
        zulo::sayf("zulo_config_set_profile: a client exists; the profile stays %s (set it before "
                   "zulopw_create)\n",
                   zuloexp_name_by_profile(*zulo::objects.profile));
        return -EBUSY;
    }
    *zulo::objects.profile = id;
    return 0;
}
