#include "monitor/metrics_text.h"

#include <charconv>
#include <cstdio>

namespace portfwd {
namespace {

std::string labels(const forwarding_metrics& f) {
  return "{local_port=\"" + escape_label_value(f.local_port) + "\",protocol=\"" +
         escape_label_value(f.info.protocol) + "\",remote=\"" +
         escape_label_value(f.info.remote_host + ":" + f.info.remote_port) + "\"}";
}

std::string number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

void heading(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

}  // namespace

std::string escape_label_value(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::optional<double> latency_seconds(const std::string& latency) {
  if (latency.size() < 3 || latency.compare(latency.size() - 2, 2, "ms") != 0) return std::nullopt;
  unsigned long long ms = 0;
  const char* begin = latency.data();
  const char* end = begin + latency.size() - 2;
  auto [p, ec] = std::from_chars(begin, end, ms);
  if (ec != std::errc() || p != end) return std::nullopt;
  return static_cast<double>(ms) / 1000.0;
}

std::string render_metrics(const std::vector<forwarding_metrics>& forwardings,
                           const std::optional<system_figures>& host) {
  std::string out;
  heading(out, "portfwd_forwarding_up", "gauge",
          "1 when the forwarding's status is running, else 0.");
  for (const auto& f : forwardings)
    out +=
        "portfwd_forwarding_up" + labels(f) + " " + (f.info.status == "running" ? "1" : "0") + "\n";
  heading(out, "portfwd_forwarding_received_bytes_total", "counter",
          "Bytes read by the forwarding's relays.");
  for (const auto& f : forwardings)
    out += "portfwd_forwarding_received_bytes_total" + labels(f) + " " +
           std::to_string(f.info.traffic_in_total) + "\n";
  heading(out, "portfwd_forwarding_sent_bytes_total", "counter",
          "Bytes written by the forwarding's relays.");
  for (const auto& f : forwardings)
    out += "portfwd_forwarding_sent_bytes_total" + labels(f) + " " +
           std::to_string(f.info.traffic_out_total) + "\n";
  heading(out, "portfwd_forwarding_latency_seconds", "gauge",
          "Duration of the last latency probe against the local port.");
  for (const auto& f : forwardings)
    if (auto s = latency_seconds(f.info.latency))
      out += "portfwd_forwarding_latency_seconds" + labels(f) + " " + number(*s) + "\n";
  if (host) {
    heading(out, "portfwd_host_cpu_usage_percent", "gauge", "Host CPU utilisation in percent.");
    out += "portfwd_host_cpu_usage_percent " + number(host->cpu_usage) + "\n";
    heading(out, "portfwd_host_memory_usage_percent", "gauge", "Host memory in use in percent.");
    out += "portfwd_host_memory_usage_percent " + number(host->memory_usage) + "\n";
    heading(out, "portfwd_host_network_sent_bytes_total", "counter",
            "Bytes sent on all network interfaces.");
    out += "portfwd_host_network_sent_bytes_total " + std::to_string(host->network_sent) + "\n";
    heading(out, "portfwd_host_network_received_bytes_total", "counter",
            "Bytes received on all network interfaces.");
    out += "portfwd_host_network_received_bytes_total " + std::to_string(host->network_received) +
           "\n";
  }
  return out;
}

}  // namespace portfwd
