// What the control interface reads: the list, the traffic report, the
// metrics snapshot and the table for the page.  Each takes table_lock itself.
#pragma once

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

struct list_answer {
  // The JSON view of running_socats as compact text.
  std::shared_ptr<const std::string> table;
  // Why the last load of config.json failed, until one succeeds.
  std::optional<load_failure_note> load_failure;
};

// The list.  A view that is still current is answered without waiting for
// table_lock.
list_answer list_forwardings() EXCLUDES(table_lock);

// get_forwarding_traffic under the lock: traffic_data, totals saved.  Throws
// as it does.
nlohmann::ordered_json forwarding_traffic() EXCLUDES(table_lock);

// A copy of the table, for rendering without the lock.
forwarding_table table_snapshot() EXCLUDES(table_lock);

}  // namespace service
}  // namespace portfwd
