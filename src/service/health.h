// Health beyond the stored status: whether each forwarding's relay is alive
// right now (from the process listing, not from the stored status), how many
// processes serve it, and whether its backend accepts TCP connections (the
// backend probe run with each status refresh of a TCP forwarding).
//
// Kept in memory only, never in config.json or the replies of the other
// routes; the backend readings are behind a lock of their own (never
// table_lock).  A reading belongs to the target it was taken for: after an
// update to another target it is not shown until the next refresh.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "relay/backend_probe.h"
#include "state/forwarding_table.h"

namespace portfwd {

void record_backend_reading(const std::string& local_port, const std::string& target,
                            const backend_reading& reading);

struct health_row {
  std::string local_port;
  forwarding_info info;
  // Every process matching the relay rule for the port: socat and one per
  // connection or UDP peer; portfwd-relay and, once a client came, its worker.
  size_t relay_processes = 0;
  size_t connections = 0;  // open client connections (TCP)
  std::optional<backend_reading> backend;
};

namespace service {

// Every forwarding in table order, with one process listing for all.  The
// table is read without waiting for table_lock (queries.h).  While a reload
// runs, the rows are those of the last snapshot taken outside one, and
// `reloading` says so.
std::vector<health_row> health_snapshot(bool* reloading = nullptr) EXCLUDES(table_lock);

// Takes a snapshot now, for health to answer with while the reload about to
// start runs (one process listing; at 500 forwardings about 50 ms).
void remember_health_before_reload() EXCLUDES(table_lock);

// The reply of GET /forwarding_health: local port -> {relay_alive,
// relay_processes, connections, backend_ms (number or null), backend_error
// (text or null)}; a UDP forwarding's backend is never probed (both null).
nlohmann::ordered_json health_to_json(const std::vector<health_row>& rows);

// GET /forwarding_connections: the open client connections of a TCP
// forwarding ([{client, since}], since in seconds since the epoch or null).
nlohmann::ordered_json connections_of(const std::string& local_port);

}  // namespace service
}  // namespace portfwd
