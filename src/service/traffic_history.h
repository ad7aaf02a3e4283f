// Traffic history, per forwarding (by local port): the byte rate (bytes read
// and written together, per second) at one-minute resolution for the last 24
// hours, in memory only, and the daily totals (read, written; UTC days) of
// the last 90 days, kept in traffic_history.json beside config.json.
//
// A sampler thread brings the traffic totals up to date once a minute (as
// the traffic route does) and notes how much each forwarding's totals grew
// since the minute before.  The file is written atomically after a sample at
// most once a minute, and at shutdown, and read back at start; a forwarding
// that leaves the table leaves the history at the next sample.  The history
// has a lock of its own (never held with table_lock).
//
// Memory: 1,440 two-byte rates (bfloat16) and up to 90 day records of 24
// bytes per forwarding, about 5 KiB: 2.5 MiB at 500 forwardings.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "state/forwarding_table.h"

namespace portfwd {

inline constexpr const char* HISTORY_FILE = "traffic_history.json";

// Reads the file (a missing or unreadable one gives an empty history) and
// starts the sampler thread.
void start_traffic_history() EXCLUDES(table_lock);

// One sample at `now` (system time, for the days): the sampler's body, and
// the tests'.
void sample_traffic_history(std::chrono::system_clock::time_point now) EXCLUDES(table_lock);

// Writes the file now when days changed since it was last written (the
// shutdown, so up to a minute of days is not lost).
void save_traffic_history();

namespace service {

// {"minutes": [rate, ...], "last_minute": seconds since the epoch of the
// newest, "days": [{"day": "2026-12-16", "in": n, "out": n}, ...]}: up to
// 1,440 rates, oldest first, and the days oldest first.
nlohmann::ordered_json traffic_history_of(const std::string& local_port);

// Every forwarding's last `minutes` rates, oldest first: {port: [...]}.
nlohmann::ordered_json recent_traffic_rates(size_t minutes);

}  // namespace service

// Bytes the history holds in memory (for the bench).
size_t traffic_history_memory();

}  // namespace portfwd
