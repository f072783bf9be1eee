// SPDX-License-Identifier: MIT
// What building a client's buffers costs (zulopw_init_buffer, then
// zulopw_destroy_buffer), per profile: the cursor profiles make their ring
// resident there, the handshake profiles leave it to be mapped as used.
// Every allocation is a fresh mapping, as a host's first client gets one.
//
//   bench_creation [benchmark flags]
#include <zuloton-pw/zuloton-pw.h>

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstring>

namespace {

void build_buffers(benchmark::State &state, const char *profile)
{
    zuloexp_profile = zuloexp_profile_by_name(profile);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_S16_LE;
    info.rate = 44100;
    info.channels = 2;
    zulopw_client client;
    for (auto _ : state) {
        memset(&client, 0, sizeof client);
        zulopw_init_buffer(&client, info);
        benchmark::DoNotOptimize(client.sbuf);
        zulopw_destroy_buffer(&client);
    }
    zulo_config_init(nullptr);
}

} // namespace

int main(int argc, char **argv)
{
    // A fixed threshold: every ring is a mapping of its own, never a heap
    // block an earlier ring left resident.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    for (const char *profile : {"notif_spice", "twin_cursor", "audio_format"})
        benchmark::RegisterBenchmark((std::string("init_buffer/") + profile).c_str(), build_buffers, profile)
            ->Unit(benchmark::kMicrosecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
