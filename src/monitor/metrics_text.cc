/*
 * Writes metrics in Prometheus' text format. render_metrics emits a HELP/TYPE heading and then its
 * samples for each metric: the program's config figures first, then the per-forwarding series
 * labelled by labels(), then host and process figures when they are given. escape_label_value
 * keeps label values valid UTF-8 and escapes them, latency_seconds turns the "<n>ms" text into
 * seconds, and number prints doubles.
 */
#include "monitor/metrics_text.h"

#include <charconv>
#include <cstdio>

#include "state/forwarding_fields.h"
#include "sys/utf8.h"

namespace portfwd {
namespace {

// The fields the description marks as labels: the key, the others every
// forwarding has, its remote side (host:port), then the optional ones it
// has (local_port, protocol, remote, name).
std::string labels(const forwarding_metrics& f) {
  std::string l = "{";
  auto add = [&](const char* name, const std::string& value) {
    // l starts as "{", so a comma goes only before the second and later pairs: after two adds it
    // reads {a="x",b="y" before the closing brace.
    if (l.size() > 1) l += ',';
    l += name;
    l += "=\"";
    l += escape_label_value(value);
    l += '"';
  };
  // The key comes first, taken from f.local_port rather than from the description. This requires
  // the description to have a local_port field, and the loop below skips that kind so it is not
  // written twice.
  add(find_forwarding_field("local_port")->member, f.local_port);
  // Two passes fix the label order: labels every forwarding has, then "remote", then the optional
  // ones.
  for (bool optional : {false, true}) {
    if (optional) add("remote", f.info.remote_host + ":" + f.info.remote_port);
    for (const field_description& d : forwarding_fields()) {
      if (!d.metrics_label || d.optional != optional || d.kind == field_kind::local_port) continue;
      std::string value = field_text(d, f.local_port, f.info);
      // An optional label with empty text is left out, so a forwarding without a name gets no
      // name="" label; required labels are written even when empty.
      if (!optional || !value.empty()) add(d.member, value);
    }
  }
  return l + "}";
}

std::string number(double v) {
  char buf[64];
  // %.10g keeps ten significant digits and drops trailing zeros: 0.0125 prints as 0.0125, while
  // very small or large values switch to exponent form, which the text format accepts.
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

void heading(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

}  // namespace

std::string escape_label_value(const std::string& text) {
  // Prometheus reads label values as UTF-8: anything else would make it
  // drop the whole scrape.
  std::string value = repair_utf8(text);
  std::string out;
  out.reserve(value.size());
  // Only backslash, double quote and newline need escaping in a label value; every other byte
  // passes through unchanged.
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
  // At least one character must precede "ms": "5ms" (size 3) passes the check, while "ms", "N/A"
  // and "Checking..." give none.
  if (latency.size() < 3 || latency.compare(latency.size() - 2, 2, "ms") != 0) return std::nullopt;
  unsigned long long ms = 0;
  const char* begin = latency.data();
  const char* end = begin + latency.size() - 2;
  // The digits must run exactly up to the "ms". "12ms" gives 12, hence 0.012 s; "1.5ms" stops at
  // the '.' so p != end and gives none; "-3ms" and " 3ms" fail as well, since the unsigned parse
  // takes no sign or space.
  auto [p, ec] = std::from_chars(begin, end, ms);
  if (ec != std::errc() || p != end) return std::nullopt;
  return static_cast<double>(ms) / 1000.0;
}

std::string render_metrics(const std::string& version,
                           const std::vector<forwarding_metrics>& forwardings,
                           const std::optional<host_counters>& host,
                           const std::optional<process_figures>& process,
                           const program_metrics& program) {
  std::string out;
  heading(out, "portfwd_build_info", "gauge", "Always 1; the version label tells the build.");
  out += "portfwd_build_info{version=\"" + escape_label_value(version) + "\"} 1\n";
  heading(out, "portfwd_reload_in_progress", "gauge",
          "1 while a reload of config.json (a page load) holds the table: the per-forwarding "
          "figures below are then those of its last published view.");
  out += std::string("portfwd_reload_in_progress ") + (program.reloading ? "1" : "0") + "\n";
  heading(out, "portfwd_config_last_load_successful", "gauge",
          "1 when the last load of config.json read it whole; 0 after a failed load, until "
          "one succeeds.");
  out += std::string("portfwd_config_last_load_successful ") + (program.last_load_ok ? "1" : "0") +
         "\n";
  heading(out, "portfwd_config_last_save_successful", "gauge",
          "1 when the last save wrote config.json; 0 while the table holds changes the file "
          "does not.");
  out += std::string("portfwd_config_last_save_successful ") + (program.last_save_ok ? "1" : "0") +
         "\n";
  heading(out, "portfwd_config_save_failures_total", "counter",
          "Saves of config.json that failed since the program started.");
  out += "portfwd_config_save_failures_total " + std::to_string(program.save_failures) + "\n";
  // The heading is written even when no forwarding yields a sample, so every family's HELP and
  // TYPE is always present. A callback returning none drops that forwarding's line, and each
  // sample line is the name, the labels, then the value.
  auto per_forwarding = [&](const char* name, const char* type, const char* help, auto value) {
    heading(out, name, type, help);
    for (const auto& f : forwardings)
      if (std::optional<std::string> v = value(f)) out += name + labels(f) + " " + *v + "\n";
  };
  per_forwarding("portfwd_forwarding_up", "gauge",
                 "1 when the forwarding's stored status is running, else 0.",
                 [](const forwarding_metrics& f) -> std::optional<std::string> {
                   // This follows the stored status; relay_up below can disagree with it, because
                   // it looks at the process listing.
                   return f.info.status == "running" ? "1" : "0";
                 });
  per_forwarding("portfwd_relay_up", "gauge",
                 "1 when a relay process of the local port is running now (from the process "
                 "listing, whatever the stored status), else 0.",
                 [](const forwarding_metrics& f) -> std::optional<std::string> {
                   return f.relay_processes > 0 ? "1" : "0";
                 });
  per_forwarding("portfwd_relay_processes", "gauge",
                 "Processes serving the local port. With the system's socat: the relay and one "
                 "per open connection (or UDP peer). With portfwd-relay: for TCP the started "
                 "process, and its one worker once a client has connected; for UDP one "
                 "process; after a page load, a worker of the earlier relay still carrying "
                 "connections counts too.",
                 [](const forwarding_metrics& f) -> std::optional<std::string> {
                   return std::to_string(f.relay_processes);
                 });
  per_forwarding("portfwd_forwarding_connections", "gauge",
                 "Open client connections of a TCP forwarding (sockets of its relay processes "
                 "established on the local port).",
                 [](const forwarding_metrics& f) -> std::optional<std::string> {
                   // Non-TCP forwardings get no sample rather than a 0, so a UDP forwarding is
                   // absent from this series.
                   if (f.info.protocol != "tcp") return std::nullopt;
                   return std::to_string(f.connections);
                 });
  per_forwarding("portfwd_forwarding_read_bytes_total", "counter",
                 "Bytes the forwarding's relay processes have read, from the client and from the "
                 "backend together (not a download figure), plus their own small reads.",
                 [](const forwarding_metrics& f) -> std::optional<std::string> {
                   return std::to_string(f.info.traffic_in_total);
                 });
  per_forwarding("portfwd_forwarding_written_bytes_total", "counter",
                 "Bytes the forwarding's relay processes have written, to the client and to the "
                 "backend together (not an upload figure).",
                 [](const forwarding_metrics& f) -> std::optional<std::string> {
                   return std::to_string(f.info.traffic_out_total);
                 });
  per_forwarding("portfwd_forwarding_latency_seconds", "gauge",
                 "Time the last local nc probe took against the local port (it does not reach "
                 "the backend).",
                 [](const forwarding_metrics& f) -> std::optional<std::string> {
                   // A latency text that does not parse, such as before the first probe, yields no
                   // sample.
                   if (auto s = latency_seconds(f.info.latency)) return number(*s);
                   return std::nullopt;
                 });
  per_forwarding("portfwd_backend_up", "gauge",
                 "1 when the program's own TCP connect to the remote host and port succeeded at "
                 "the last refresh, else 0; TCP forwardings only.",
                 [](const forwarding_metrics& f) -> std::optional<std::string> {
                   // An unprobed forwarding has no sample. A probed one is 1 only when a connect
                   // time was recorded, so the presence of backend_connect_seconds is the success
                   // flag.
                   if (!f.backend_probed) return std::nullopt;
                   return f.backend_connect_seconds ? "1" : "0";
                 });
  per_forwarding("portfwd_backend_connect_seconds", "gauge",
                 "Time the program's own TCP connect to the backend took at the last refresh.",
                 [](const forwarding_metrics& f) -> std::optional<std::string> {
                   if (!f.backend_connect_seconds) return std::nullopt;
                   return number(*f.backend_connect_seconds);
                 });
  if (host) {
    heading(out, "portfwd_host_cpu_seconds_total", "counter",
            "CPU time the host has spent in each mode, over all CPUs, since boot.");
    // The mode is written without escaping, so it must already be a plain label value, as the
    // fixed mode names are.
    for (const auto& [mode, seconds] : host->cpu_seconds_by_mode)
      out += "portfwd_host_cpu_seconds_total{mode=\"" + mode + "\"} " + number(seconds) + "\n";
    heading(out, "portfwd_host_memory_usage_ratio", "gauge",
            "Share of the host's memory in use, (MemTotal - MemAvailable) / MemTotal.");
    out += "portfwd_host_memory_usage_ratio " + number(host->memory_usage_ratio) + "\n";
    heading(out, "portfwd_host_network_sent_bytes_total", "counter",
            "Bytes sent on all network interfaces.");
    out += "portfwd_host_network_sent_bytes_total " + std::to_string(host->network_sent) + "\n";
    heading(out, "portfwd_host_network_received_bytes_total", "counter",
            "Bytes received on all network interfaces.");
    out += "portfwd_host_network_received_bytes_total " + std::to_string(host->network_received) +
           "\n";
  }
  // These names carry no portfwd_ prefix, so that they match the standard process_* metric names.
  if (process) {
    heading(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    out += "process_resident_memory_bytes " + std::to_string(process->resident_bytes) + "\n";
    heading(out, "process_cpu_seconds_total", "counter",
            "Total user and system CPU time spent in seconds.");
    out += "process_cpu_seconds_total " + number(process->cpu_seconds) + "\n";
    heading(out, "process_open_fds", "gauge", "Number of open file descriptors.");
    out += "process_open_fds " + std::to_string(process->open_fds) + "\n";
    heading(out, "process_start_time_seconds", "gauge",
            "Start time of the process since unix epoch in seconds.");
    out += "process_start_time_seconds " + number(process->start_time_seconds) + "\n";
  }
  return out;
}

}  // namespace portfwd
