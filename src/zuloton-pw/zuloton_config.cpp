// The configuration record, its defaults and the JSON file that overrides them.
#include "zulo_internal.h"

#include <yyjson.h>

static zulo_config_record zulo_config_;
zulo_config_record *zulo_config = nullptr;

namespace {

// Applies one unsigned-integer key: prints the change and stores the low 32 bits.
void apply_uint(yyjson_val *root, const char *pointer, const char *label, int32_t &field)
{
    yyjson_val *value = yyjson_ptr_get(root, pointer);
    if (!value || !yyjson_is_uint(value))
        return;
    uint64_t wanted = yyjson_get_uint(value);
    printf("Updating audio %s: '%d' -> '%ld'\n", label, field, (long)wanted);
    field = (int32_t)(uint32_t)wanted;
}

} // namespace

int parse_json(const char *path)
{
    if (!path)
        return 0;
    yyjson_doc *doc = yyjson_read_file(path, YYJSON_READ_NOFLAG, nullptr, nullptr);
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
        printf("Updating profile: '%s' -> '%s'\n", zuloexp_name_by_profile(*zulo_config_.profile), name);
        *zulo_config_.profile = zuloexp_profile_by_name(name);
    }
    apply_uint(root, "/audio/fpc", "fpc", zulo_config_.fpc);
    apply_uint(root, "/audio/channels", "channels", zulo_config_.channels);
    apply_uint(root, "/audio/depth", "depth", zulo_config_.depth);

    yyjson_doc_free(doc);
    return 1;
}

void zulo_config_init(const char *path)
{
    zulo_config = &zulo_config_;
    zulo_config_.rate = 44100;
    zulo_config_.fpc = 64;
    zulo_config_.channels = 2;
    zulo_config_.depth = 16;
    zulo_config_.profile = &zuloexp_profile;
    zuloexp_profile = 3;

    if (parse_json(path) == 0 && path)
        printf("Invalid config: '%s'\n", path);
}
