/*
 * Keeps the last backend probe reading for each local port, together with the target it was taken
 * for, and builds health rows by joining a copy of the forwarding table with one process listing
 * and one TCP socket table. health_snapshot counts each row's relay processes and open connections
 * through a relay_index. It attaches a stored reading only to a TCP row whose target still
 * matches. Rows built from the live table are cached in last_snapshot, and those cached rows
 * answer while a reload runs. remember_health_before_reload fills that cache just before a reload
 * starts.
 */
#include "service/health.h"

#include <map>

#include "relay/connections.h"
#include "relay/relay_index.h"
#include "service/queries.h"
#include "sys/never_destroyed.h"
#include "sys/process_table.h"
#include "sys/thread_annotations.h"

namespace portfwd {
namespace {

struct stored_reading {
  // Compared with target_of(row.info): a reading taken before an update to another host:port stops
  // matching and is not shown.
  std::string target;  // host:port it was taken for
  backend_reading reading;
};

mutex readings_lock;
// One entry per local port; a later record for the same port replaces the earlier one.
std::map<std::string, stored_reading>& readings GUARDED_BY(readings_lock) =
    never_destroyed<std::map<std::string, stored_reading>>();

// The last snapshot taken outside a reload: what health answers while a
// reload restarts every relay (the processes are in flux then, and a listing
// would compete with the relays' start for the CPU).
mutex last_lock;
std::optional<std::vector<health_row>>& last_snapshot GUARDED_BY(last_lock) =
    never_destroyed<std::optional<std::vector<health_row>>>();

std::string target_of(const forwarding_info& info) {
  return info.remote_host + ":" + info.remote_port;
}

}  // namespace

void record_backend_reading(const std::string& local_port, const std::string& target,
                            const backend_reading& reading) {
  mutex_lock lock(readings_lock);
  readings[local_port] = {target, reading};
}

namespace service {

std::vector<health_row> health_snapshot(bool* reloading) {
  // With no cached snapshot yet, a reload falls through to a fresh build.
  if (reload_in_progress()) {
    mutex_lock lock(last_lock);
    if (last_snapshot) {
      if (reloading) *reloading = true;
      return *last_snapshot;
    }
  }
  std::vector<health_row> rows;
  bool from_last_view = false;
  std::shared_ptr<const forwarding_table> table = table_for_reading(from_last_view);
  for (const auto& [port, info] : *table) rows.push_back({port, info, 0, 0, std::nullopt});
  // Reloading is reported only when the rows come from the published view and a reload is still
  // running.
  if (reloading) *reloading = from_last_view && reload_in_progress();
  // No listing for an empty table (the first restore at startup).
  std::vector<process_entry> listing;
  std::vector<socket_entry> tcp_sockets;
  if (!rows.empty()) {
    listing = scan_processes();
    tcp_sockets = read_socket_table(socket_protocol::tcp);
  }
  relay_index index(listing);
  // Held for the whole row loop, so every row is matched against the same set of readings.
  mutex_lock lock(readings_lock);
  for (health_row& row : rows) {
    row.relay_processes = index.relays_of(row.local_port).size();
    if (row.info.protocol == "tcp" && row.relay_processes > 0)
      row.connections = open_connections(index, tcp_sockets, row.local_port).size();
    auto it = readings.find(row.local_port);
    // A UDP row never gets a reading, even if one is stored for its port.
    if (it != readings.end() && it->second.target == target_of(row.info) &&
        row.info.protocol == "tcp")
      row.backend = it->second.reading;
  }
  // Only rows from the live table are cached, so a reload's stale view never replaces the
  // pre-reload snapshot.
  if (!from_last_view) {
    mutex_lock lock(last_lock);
    last_snapshot = rows;
  }
  return rows;
}

void remember_health_before_reload() {
  // Skipped during a reload, so the cache keeps the rows taken before it.
  if (!reload_in_progress()) health_snapshot(nullptr);
}

nlohmann::ordered_json health_to_json(const std::vector<health_row>& rows) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const health_row& row : rows) {
    nlohmann::ordered_json j;
    j["relay_alive"] = row.relay_processes > 0;
    j["relay_processes"] = row.relay_processes;
    j["connections"] = row.connections;
    j["backend_ms"] = nullptr;
    j["backend_error"] = nullptr;
    // With a reading, exactly one of the two is filled: backend_ms when connect_ms is set, else
    // backend_error.
    if (row.backend) {
      if (row.backend->connect_ms)
        j["backend_ms"] = *row.backend->connect_ms;
      else
        j["backend_error"] = row.backend->error;
    }
    out[row.local_port] = std::move(j);
  }
  return out;
}

nlohmann::ordered_json connections_of(const std::string& local_port) {
  std::vector<process_entry> listing = scan_processes();
  relay_index index(listing);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const client_connection& c :
       open_connections(index, read_socket_table(socket_protocol::tcp), local_port)) {
    nlohmann::ordered_json j;
    j["client"] = c.client;
    j["since"] = c.since ? nlohmann::ordered_json(*c.since) : nlohmann::ordered_json(nullptr);
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace service
}  // namespace portfwd
