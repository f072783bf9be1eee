// SPDX-License-Identifier: MIT
// libFuzzer target for the configuration loader. Each input becomes the
// contents of a configuration file, loaded through parse_json over the
// defaults and through zulo_config_init, as a host's file would be. Beyond
// the sanitizers' own checks, what must hold for any file:
//   - the rate (no key sets it) and the record's pointers never change;
//   - the active profile stays a known id (an unknown name keeps the old one);
//   - a file that does not load leaves the defaults;
//   - zulo_config_init gives what parse_json gave over the defaults;
//   - the format queries answer for whatever values the file stored.
#include <zuloton-pw/zuloton-pw.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string path;
int fd = -1;

void remove_file() { unlink(path.c_str()); }

bool same(const zulo_config_record &a, const zulo_config_record &b)
{
    return a.profile == b.profile && a.fpc == b.fpc && a.channels == b.channels && a.depth == b.depth &&
           a.rate == b.rate;
}

void require(bool ok, const char *what)
{
    if (ok)
        return;
    fprintf(stderr, "fuzz_config: %s\n", what);
    abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char tmpl[] = "/tmp/zulo-fuzz-config-XXXXXX";
    fd = mkstemp(tmpl);
    if (fd < 0) {
        perror("fuzz_config: mkstemp");
        exit(1);
    }
    path = tmpl;
    atexit(remove_file);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size))
        abort();

    zulo_config_init(nullptr);
    const zulo_config_record *record = zulo_config;
    const zulo_config_record defaults = *record;
    const uint32_t default_profile = zuloexp_profile;

    const int loaded = parse_json(path.c_str());
    const zulo_config_record parsed = *zulo_config;
    const uint32_t parsed_profile = zuloexp_profile;
    require(loaded == 0 || loaded == 1, "parse_json returns 1 or 0");
    require(zulo_config == record && parsed.profile == &zuloexp_profile, "the record and its pointers stay");
    require(parsed.rate == 44100, "no key sets the rate");
    require(parsed_profile <= 5, "the profile stays a known id");
    if (!loaded)
        require(same(parsed, defaults) && parsed_profile == default_profile, "a file that does not load changes nothing");

    // The queries take any stored value: the period of any fpc, any depth.
    (void)zulopw_format_is_supported(parsed.rate, parsed.channels, parsed.depth, nullptr);
    (void)zulopw_format_period_fpc(nullptr);
    (void)zulopw_format_period_wrt(nullptr);

    zulo_config_init(path.c_str());
    require(same(*zulo_config, parsed) && zuloexp_profile == parsed_profile,
            "zulo_config_init gives what parse_json gave over the defaults");
    return 0;
}
