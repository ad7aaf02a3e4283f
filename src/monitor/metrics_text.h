// Metrics in Prometheus' text exposition format (version 0.0.4).
//
// Per forwarding, labelled local_port, protocol and remote (host:port):
// portfwd_forwarding_up (1 when "running"), portfwd_forwarding_received_bytes_total
// and portfwd_forwarding_sent_bytes_total (the traffic totals), and
// portfwd_forwarding_latency_seconds when a latency was measured.  For the host:
// portfwd_host_cpu_usage_percent, portfwd_host_memory_usage_percent and
// portfwd_host_network_{sent,received}_bytes_total.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "monitor/system_stats.h"
#include "state/forwarding_table.h"

namespace portfwd {

struct forwarding_metrics {
  std::string local_port;
  forwarding_info info;
};

// Label values with backslash, double quote and newline escaped.
std::string escape_label_value(const std::string& value);

// Seconds from a "<n>ms" latency text; none for "N/A" or "Checking...".
std::optional<double> latency_seconds(const std::string& latency);

std::string render_metrics(const std::vector<forwarding_metrics>& forwardings,
                           const std::optional<system_figures>& host);

}  // namespace portfwd
