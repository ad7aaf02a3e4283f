// Host figures: CPU and memory use in percent and the network byte counters,
// read from /proc (the process table's root).
//
// The CPU figure covers the time since the previous sample, held here and
// guarded by a lock of its own (never table_lock); prime_cpu_sample takes the
// first one at startup so the first request has an interval to report.
// Readers throw std::runtime_error when a figure cannot be read.  Under a
// burst of requests read_system_figures answers with the figures of the last
// 200 ms rather than reading /proc for each.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace portfwd {

struct system_figures {
  double cpu_usage = 0;     // percent, one decimal
  double memory_usage = 0;  // percent, one decimal
  std::uint64_t network_sent = 0;
  std::uint64_t network_received = 0;
};

void prime_cpu_sample();
double read_cpu_usage();
double read_memory_usage();
// Bytes sent and received over every interface of /proc/net/dev.
std::pair<std::uint64_t, std::uint64_t> read_network_totals();

system_figures read_system_figures();

// The host as counters, for a scraper that takes its own rates.
struct host_counters {
  std::vector<std::pair<std::string, double>> cpu_seconds_by_mode;  // user, nice, system, ...
  double memory_usage_ratio = 0;                                    // 0 to 1
  std::uint64_t network_sent = 0;
  std::uint64_t network_received = 0;
};
host_counters read_host_counters();

// This program's own figures, from /proc/self.
struct process_figures {
  std::uint64_t resident_bytes = 0;
  double cpu_seconds = 0;
  size_t open_fds = 0;
  double start_time_seconds = 0;  // since the Unix epoch
};
process_figures read_process_figures();

// The reply of GET /system_info: exactly cpu_usage, memory_usage,
// network_sent, network_received.
nlohmann::ordered_json system_figures_to_json(const system_figures& figures);

}  // namespace portfwd
