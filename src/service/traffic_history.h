// Traffic history, per forwarding (by local port): the byte rate (bytes read
// and written together, per second) at one-minute resolution for the last 24
// hours, in memory only, and the daily totals (read, written; UTC days) of
// the last 90 days, kept in traffic_history.json beside config.json.
//
// A sampler thread brings the traffic totals up to date once a minute (as
// the traffic route does; a reading that grew no total saves nothing) and
// adds each forwarding's growth since the sample before to its day.  The
// days of a forwarding add up to the growth of its totals: what is counted
// is remembered (in the file too, so a restart goes on from there), a drop
// of the totals (older ones put back) is never counted as growth, only a
// forwarding made anew starts from zero, and an update that moves it to
// another port takes its days along.  Rates come from the monotonic clock;
// days are UTC dates, kept for 90 days back from today, each listed once.
//
// The file is read as config.json is (a regular file of at most 16 MiB,
// nested at most 64 deep); one that cannot be read is kept aside as
// traffic_history.json.broken-{stamp}, with a console line, before it is
// replaced.  It is written atomically after a sample at most once a minute,
// and at shutdown after a last sample; a failed write prints a line.  While
// config.json could not be loaded the history is neither trimmed to the
// table nor written.  The history has a lock of its own, taken after
// table_lock when both are held, never before it.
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

// Reads the file (load_traffic_history) and starts the sampler thread.
void start_traffic_history() EXCLUDES(table_lock);
void load_traffic_history();

// The moment of a sample: the date it counts for, and the monotonic time
// the rates are measured by.
struct sample_time {
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point steady;
  static sample_time now() {
    return {std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
  }
};

// One sample: the sampler's body, and the tests'.
void sample_traffic_history(sample_time at) EXCLUDES(table_lock);

// The shutdown's: a last reading and sample of what the relays moved since
// the one before, then the file written when days changed.
void finish_traffic_history(sample_time at) REQUIRES(table_lock);

// What the operations tell it: a forwarding made anew (its days and counts
// start from zero), and one an update moved to another port.
void note_forwarding_created(const std::string& local_port);
void note_forwarding_moved(const std::string& from, const std::string& to);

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
