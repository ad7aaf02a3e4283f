// Metrics in Prometheus' text exposition format (version 0.0.4), named by
// Prometheus' conventions (base units, _total for counters, _ratio for 0-1).
//
// Per forwarding, labelled local_port, protocol, remote (host:port) and name
// (when the forwarding has one):
//   portfwd_forwarding_up            1 when the stored status is "running"
//   portfwd_relay_up                 1 when a relay of the port is in the process listing
//   portfwd_relay_processes          every process of the port's relays (its HELP
//                                    says what that is with each relay)
//   portfwd_forwarding_read_bytes_total / _written_bytes_total
//                                    the traffic totals (see their HELP)
//   portfwd_forwarding_latency_seconds  the last local probe, when measured
//   portfwd_forwarding_connections   open client connections (TCP)
//   portfwd_backend_up, portfwd_backend_connect_seconds
//                                    the backend probe (TCP forwardings, once probed)
// For the host: portfwd_host_cpu_seconds_total{mode}, portfwd_host_memory_usage_ratio,
// portfwd_host_network_{sent,received}_bytes_total.  For the program:
// portfwd_build_info{version}, portfwd_reload_in_progress, the config.json
// figures (program_metrics below) and the standard process_* metrics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "monitor/system_stats.h"
#include "state/forwarding_table.h"

namespace portfwd {

struct forwarding_metrics {
  std::string local_port;
  forwarding_info info;
  size_t relay_processes = 0;
  size_t connections = 0;
  bool backend_probed = false;
  std::optional<double> backend_connect_seconds;  // set when the backend accepted
};

// Label values with backslash, double quote and newline escaped.
std::string escape_label_value(const std::string& value);

// Seconds from a "<n>ms" latency text; none for "N/A" or "Checking...".
std::optional<double> latency_seconds(const std::string& latency);

// The program's own state: `reloading`, the figures of the table come from
// its last published view, a reload holding it (portfwd_reload_in_progress);
// and how config.json fared (portfwd_config_last_load_successful,
// portfwd_config_last_save_successful, portfwd_config_save_failures_total).
struct program_metrics {
  bool reloading = false;
  bool last_load_ok = true;
  bool last_save_ok = true;
  std::uint64_t save_failures = 0;
};

std::string render_metrics(const std::string& version,
                           const std::vector<forwarding_metrics>& forwardings,
                           const std::optional<host_counters>& host,
                           const std::optional<process_figures>& process,
                           const program_metrics& program = {});

}  // namespace portfwd
