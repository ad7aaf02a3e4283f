// Relay baselines: what a relay had read and written before it served
// anything.
//
// A relay's own rchar/wchar start at about 14 KB, the dynamic loader reading
// its libraries.  That is not traffic, so the launch notes the counters of
// each relay it started once the relay is up, and traffic readings subtract
// them from that relay's own counters.  Kept per process id behind a lock of
// its own (never table_lock); an entry is replaced when its process id is
// launched again and dropped when the process is found gone.
#pragma once

#include <sys/types.h>

#include <optional>

#include "sys/process_table.h"

namespace portfwd {

// Reads and keeps the relay's current counters as its baseline.
void record_relay_baseline(pid_t relay_pid);

std::optional<io_counters> relay_baseline(pid_t relay_pid);
void forget_relay_baseline(pid_t relay_pid);

}  // namespace portfwd
