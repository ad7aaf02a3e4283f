// Traffic accounting: running byte totals per forwarding, brought up to date
// when they are asked for.
//
// A relay reading is the rchar and wchar counters (bytes passed through read
// and write calls) of the port's current relay (relay_family.h: the started
// relay, never one of its connection processes) plus those of each of its
// children, its connection processes, ended-but-unreaped ones included: the
// kernel adds a child's counters to its parent's only when it reaps it, so
// the sum grows steadily whether connections are open or closed.  A child
// reaped while the relay is read is read again later, so each byte counts
// once (read_relay_counters).
//
// The relay's own counters count from the baseline its launch recorded (what
// it read while starting up is not traffic).
//
// A reading adds max(0, reading - last reading) to the totals, or the whole
// reading when the record has no last reading yet.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "state/forwarding_table.h"
#include "sys/process_table.h"

namespace portfwd {

// "n B", or two decimals of KB, MB or GB (powers of 1024, nothing above GB).
std::string format_bytes(std::uint64_t bytes_size);

// The reading of one relay; absent when it has gone, or when children kept
// being reaped while it was read (the next reading counts them).  Throws
// std::system_error when its counters may not be read.
std::optional<io_counters> read_relay_counters(pid_t relay_pid);

// Applies one reading to a record's totals and last readings.
void apply_traffic_reading(forwarding_info& info, const io_counters& reading);

// Runs under table_lock.  Brings the totals of every running forwarding up to
// date from one process listing, saves config.json (at most once every 5 s;
// config_file.h), and returns
// traffic_data: local port -> {traffic_in_total, traffic_out_total} as
// formatted text.  A running forwarding whose relay is gone gets no member.
// Throws on failures other than a vanished relay (the totals changed so far
// stay in memory, nothing is saved).
nlohmann::ordered_json get_forwarding_traffic() REQUIRES(table_lock);

// Brings the totals of every running forwarding (or only `only`'s) up to
// date from one process listing, without saving; fills `traffic_data` when
// given.  True when a total grew.  Throws as get_forwarding_traffic does.
bool update_traffic_totals(const std::string* only, nlohmann::ordered_json* traffic_data)
    REQUIRES(table_lock);

// A last reading just before a relay is ended (stop, update, delete, a
// reload, the shutdown), so the bytes it moved since the reading before are
// not lost.  Counters that may not be read add nothing, quietly.  The
// reading of all saves its news as the traffic route does (at once, or
// owed within 5 s); the one of a port leaves the save to its operation.
void read_traffic_before_ending(const std::string& local_port) REQUIRES(table_lock);
void read_all_traffic_before_ending() REQUIRES(table_lock);

}  // namespace portfwd
