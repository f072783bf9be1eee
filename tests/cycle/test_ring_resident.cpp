// SPDX-License-Identifier: MIT
// The cursor profiles' ring is in memory before the first cycle: every page
// of the allocation is resident once the record is built, so neither the
// host's first pass over the ring nor the realtime side's first reads fault.
#include "fake_stream.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace {

// Pages of [block, block + bytes) that are not resident.
size_t pages_missing(const uint8_t *block, size_t bytes)
{
    const auto page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t first = uintptr_t(block) & ~(page - 1);
    const uintptr_t end = uintptr_t(block) + bytes;
    std::vector<unsigned char> resident((end - first + page - 1) / page);
    if (mincore(reinterpret_cast<void *>(first), end - first, resident.data()) != 0)
        return resident.size();
    size_t missing = 0;
    for (unsigned char r : resident)
        missing += !(r & 1);
    return missing;
}

bool all_zero(const uint8_t *block, size_t bytes)
{
    for (size_t i = 0; i < bytes; i++)
        if (block[i])
            return false;
    return true;
}

class RingResident : public testing::TestWithParam<const char *> {
protected:
    void SetUp() override { zuloexp_profile = zuloexp_profile_by_name(GetParam()); }
    void TearDown() override { zulo_config_init(nullptr); }
};

TEST_P(RingResident, AfterCreation)
{
    fake::Stream stream;
    fake::Client client{stream, zulo_experiment_dispatcher[zuloexp_profile].process};
    ASSERT_NE(client->sbuf, nullptr);
    EXPECT_EQ(pages_missing(client->sbuf, client->alloc_size), 0u) << "of " << client->alloc_size << " bytes";
    EXPECT_TRUE(all_zero(client->sbuf, client->alloc_size)) << "the ring starts as silence";
}

INSTANTIATE_TEST_SUITE_P(Profiles, RingResident, testing::Values("twin_cursor", "audio_format"),
                         [](const testing::TestParamInfo<const char *> &i) { return std::string(i.param); });

} // namespace
