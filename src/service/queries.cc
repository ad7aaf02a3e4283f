/*
 * Answers the control interface's read routes, mostly without waiting on table_lock. Each tries
 * the lock first and reads the live table when it gets it. Otherwise it uses the last published
 * view, blocking only when nothing was ever published. page_snapshot and table_snapshot always
 * wait for the lock.
 */
#include "service/queries.h"

#include "monitor/traffic.h"
#include "service/change_log.h"
#include "service/startup_checks.h"

namespace portfwd {
namespace service {
list_answer list_forwardings() {
  list_answer answer;
  answer.load_failure = last_load_failure();
  table_view view = published_table_view();
  // A published text whose version matches the table's current version is still exact, so no lock
  // is needed.
  if (view.text && view.version == current_table_version()) {
    answer.table = view.text;
    return answer;
  }
  if (try_lock_table_for_reading()) {
    table_guard lock(std::adopt_lock);
    // The view is republished under the lock, so the next read can take the fast path.
    publish_table_view();
    answer.table = published_table_view().text;
    return answer;
  }
  if (!view.text) {
    // Nothing was ever published: only the first restore can be running.
    table_guard lock;
    publish_table_view();
    answer.table = published_table_view().text;
    return answer;
  }
  // A stale view is answered. reloading is true only if a reload, not some other operation, holds
  // the lock.
  answer.table = view.text;
  answer.reloading = reload_in_progress();
  return answer;
}

traffic_answer forwarding_traffic() {
  traffic_answer answer;
  if (try_lock_table_for_reading()) {
    table_guard lock(std::adopt_lock);
    // Only with the lock held does the full report run, totals saved included.
    answer.traffic_data = get_forwarding_traffic();
    return answer;
  }
  // table_for_reading can still block, but only when no view was ever published.
  bool from_last_view = false;
  std::shared_ptr<const forwarding_table> table = table_for_reading(from_last_view);
  answer.traffic_data = nlohmann::ordered_json::object();
  for (const auto& [port, info] : *table) {
    nlohmann::ordered_json totals;
    totals["traffic_in_total"] = format_bytes(info.traffic_in_total);
    totals["traffic_out_total"] = format_bytes(info.traffic_out_total);
    answer.traffic_data[port] = std::move(totals);
  }
  answer.reloading = from_last_view && reload_in_progress();
  return answer;
}

bool reload_in_progress_now() { return reload_in_progress(); }

config_file_health config_file_health_now() {
  save_record saves = config_save_record();
  // Load health is good when no load failure is stored; save health comes from the last save and
  // the failure count.
  return {!last_load_failure().has_value(), !saves.last_failed, saves.failures};
}

nlohmann::ordered_json recent_changes(size_t n) { return portfwd::recent_changes(n); }

std::shared_ptr<const forwarding_table> table_for_reading(bool& from_last_view) {
  // With the lock, the table is copied. Without it, the published table is shared uncopied, and
  // only with no published table does it block and copy.
  if (try_lock_table_for_reading()) {
    table_guard lock(std::adopt_lock);
    from_last_view = false;
    const forwarding_table& table = running_socats;
    return std::make_shared<const forwarding_table>(table);
  }
  table_view view = published_table_view();
  if (view.table) {
    from_last_view = true;
    return view.table;
  }
  table_guard lock;
  from_last_view = false;
  const forwarding_table& table = running_socats;
  return std::make_shared<const forwarding_table>(table);
}

page_state page_snapshot() {
  page_state state;
  state.table = table_snapshot();
  state.startup_problems = startup_problems();
  state.load_failure = last_load_failure();
  return state;
}

forwarding_table table_snapshot() {
  // Always waits for the lock, unlike the read routes.
  table_guard lock;
  const forwarding_table& table = running_socats;
  return table;
}

}  // namespace service
}  // namespace portfwd
