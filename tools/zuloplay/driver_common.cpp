// SPDX-License-Identifier: MIT
#include "driver_common.h"

#include <algorithm>
#include <cstring>
#include <ctime>

namespace play {

int64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The deadline is absolute, so one already past returns at once and a late caller loses no further
// time.
void sleep_until(int64_t deadline_ns)
{
    // A stop signal ends the sleep early (EINTR); the caller's loop looks at it.
    timespec ts{time_t(deadline_ns / 1000000000), long(deadline_ns % 1000000000)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
}

zulopw_stats stats_of(const zulopw_client *client)
{
    zulopw_stats s;
    zulopw_get_stats(client, &s);
    return s;
}

uint32_t stride_of(const zulopw_client *client)
{
    return uint32_t(client->format->stride);
}

uint32_t fpc_of(const zulopw_client *client)
{
    return uint32_t(zulopw_format_period_fpc(client));
}

int64_t period_ns(const zulopw_client *client)
{
    // The product is formed in 64 bits before the division, which rounds down: 256 frames at 48000
    // Hz give 5,333,333 ns.
    return int64_t(fpc_of(client)) * 1000000000 / client->format->info.rate;
}

uint64_t closing_frames(const zulopw_client *client)
{
    const uint64_t by_time = uint64_t(client->format->info.rate) * uint64_t(closing_silence_ns) / 1000000000;
    // The longer span wins. At 48000 Hz, 50 ms is 2400 frames: periods of 256 (1024 in four) leave
    // 2400, periods of 1024 raise it to 4096.
    return std::max(by_time, closing_periods * fpc_of(client));
}

uint32_t room_frames(const zulopw_client *client)
{
    return ZULOPW_ROOM_BYTES(client) / stride_of(client);
}

void copy_bytes(zulo::SoundStream &sound, uint64_t from, uint64_t count, uint8_t *dst)
{
    sound.copy(from, count, dst);
}

bool server_away(const zulopw_client *client)
{
    return __atomic_load_n(&client->stream_lost, __ATOMIC_ACQUIRE) != 0;
}

std::string check_away(const zulopw_client *client)
{
    // Kept between calls: the first call that finds the stream lost only records the time, later
    // ones measure from it, and a call that finds the stream back sets it to 0 again. The limit
    // thus counts from the first look, not from the loss itself.
    static int64_t away_since = 0; // one client per process
    if (!server_away(client))
        away_since = 0;
    else if (!away_since)
        away_since = now_ns();
    else if (now_ns() - away_since > server_away_timeout_ns)
        return "the stream was lost and no PipeWire server came back within 60 s";
    return {};
}

std::string check_stream(const zulopw_client *client, int64_t started_ns)
{
    if (std::string failure = check_away(client); !failure.empty())
        return failure;
    if (stats_of(client).cycles == 0 && now_ns() - started_ns > first_cycle_timeout_ns)
        return "no cycle ran within 10 s: nothing linked the stream to a sink (is a session manager running?)";
    return {};
}

ReadCursor::ReadCursor(const zulopw_client *client, uint32_t wrap)
    : client_(client), wrap_(wrap), last_(start_position(client))
{
}

uint32_t ReadCursor::start_position(const zulopw_client *client)
{
    return client->capacity - fpc_of(client) * stride_of(client);
}

uint64_t ReadCursor::bytes()
{
    // The cursor may stand exactly at the wrap point.
    const uint32_t now = uint32_t(__atomic_load_n(&client_->read_pos, __ATOMIC_ACQUIRE)) % wrap_;
    // Adding the wrap first keeps the unsigned difference from passing below zero: with a wrap of
    // 1000, last 900 and now 100 add 200. A whole lap between two calls looks like no movement and
    // adds 0.
    total_ += (now + wrap_ - last_) % wrap_;
    last_ = now;
    return total_;
}

} // namespace play
