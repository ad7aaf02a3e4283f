// What the control interface reads: the list, the traffic report, the
// metrics snapshot and the table for the page.  Each takes table_lock itself.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "state/config_file.h"
#include "state/forwarding_table.h"

namespace portfwd {
namespace service {

// The read routes never wait for table_lock: while another holds it (a
// reload, a termination's grace, a launch's check) they answer from the
// last published view, and say whether a reload is what holds it.
struct list_answer {
  // The JSON view of running_socats as compact text.
  std::shared_ptr<const std::string> table;
  // Why the last load of config.json failed, until one succeeds.
  std::optional<load_failure_note> load_failure;
  bool reloading = false;  // answered from the last view during a reload
};

// The list: the current view, or the last published one while the lock is
// held.
list_answer list_forwardings() EXCLUDES(table_lock);

struct traffic_answer {
  nlohmann::ordered_json traffic_data;
  bool reloading = false;
};

// get_forwarding_traffic when the lock is free: traffic_data, totals saved
// (throws as it does); while it is held, the totals as last read, from the
// last published view, without a save.
traffic_answer forwarding_traffic() EXCLUDES(table_lock);

// The change history's last entries, newest first (change_log.h).
nlohmann::ordered_json recent_changes(size_t n);

// A reload (a page load) is rebuilding the table now.
bool reload_in_progress_now();

// What the metrics tell of config.json, read without table_lock: whether the
// last load read it whole, whether the last save wrote it, and how many
// saves have failed since the start.
struct config_file_health {
  bool last_load_ok = true;
  bool last_save_ok = true;
  std::uint64_t save_failures = 0;
};
config_file_health config_file_health_now();

// The table now (a copy), or the last published one while the lock is held
// (shared, not copied).
std::shared_ptr<const forwarding_table> table_for_reading(bool& from_last_view)
    EXCLUDES(table_lock);

// A copy of the table, for rendering without the lock.
forwarding_table table_snapshot() EXCLUDES(table_lock);

// What the page is rendered from: the table, programs missing from the
// search path (startup_checks.h), the last load failure.
struct page_state {
  forwarding_table table;
  std::vector<std::string> startup_problems;
  std::optional<load_failure_note> load_failure;
};
page_state page_snapshot() EXCLUDES(table_lock);

}  // namespace service
}  // namespace portfwd
