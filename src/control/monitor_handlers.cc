/*
 * Route handlers that turn service queries about forwardings, traffic and the host into replies.
 * Four build a JSON object with "status": "success" inside run_operation, each with its own error
 * prefix, and several add "reloading": true while a reload is reported. get_system_info and
 * metrics catch std::exception themselves and answer a plain 500. metrics renders text in the
 * Prometheus exposition format from health rows and host and process figures.
 */
#include "control/monitor_handlers.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "control/reply.h"
#include "control/routes.h"
#include "monitor/metrics_text.h"
#include "monitor/system_stats.h"
#include "service/health.h"
#include "service/queries.h"
#include "service/traffic_history.h"
#include "sys/net_text.h"

namespace portfwd {

http_response forwarding_traffic(const http_request&) {
  return run_operation("获取流量失败: ", [] {
    service::traffic_answer answer = service::forwarding_traffic();
    nlohmann::ordered_json j;
    j["status"] = "success";
    j["traffic_data"] = std::move(answer.traffic_data);
    if (answer.reloading) j["reloading"] = true;
    return json_response(j);
  });
}

http_response forwarding_health(const http_request&) {
  return run_operation("获取健康状态失败: ", [] {
    bool reloading = false;
    nlohmann::ordered_json j;
    j["status"] = "success";
    j["forwarding_health"] = service::health_to_json(service::health_snapshot(&reloading));
    if (reloading) j["reloading"] = true;
    return json_response(j);
  });
}

http_response traffic_history(const http_request& request) {
  return run_operation("获取流量历史失败: ", [&] {
    nlohmann::ordered_json j;
    j["status"] = "success";
    auto port = request.query.find("local_port");
    if (port != request.query.end()) {
      j["history"] = service::traffic_history_of(port->second);
    } else {
      size_t minutes = 60;
      auto m = request.query.find("minutes");
      // minutes must pass is_digit_text and have at most four characters, so stoul cannot
      // overflow; it is capped at a day. "90" gives 90, "5000" gives 1440, and "12345" or "1h"
      // keeps 60.
      if (m != request.query.end() && is_digit_text(m->second) && m->second.size() <= 4)
        minutes = std::min<size_t>(std::stoul(m->second), 1440);
      j["rates"] = service::recent_traffic_rates(minutes);
    }
    return json_response(j);
  });
}

http_response forwarding_connections(const http_request& request) {
  return run_operation("获取连接失败: ", [&] {
    auto port = request.query.find("local_port");
    // The missing port is thrown inside run_operation, so the reply goes through its error path
    // with this message.
    if (port == request.query.end()) throw std::runtime_error("缺少参数 'local_port'");
    nlohmann::ordered_json j;
    j["status"] = "success";
    j["connections"] = service::connections_of(port->second);
    return json_response(j);
  });
}

http_response get_system_info(const http_request&) {
  try {
    nlohmann::ordered_json j = system_figures_to_json(read_system_figures());
    if (service::reload_in_progress_now()) j["reloading"] = true;
    return json_response(j);
  } catch (const std::exception&) {
    return plain_status_response(500);
  }
}

http_response metrics(const http_request&) {
  std::vector<forwarding_metrics> forwardings;
  bool reloading = false;
  // A failure refreshing totals or reading health rows gives a plain 500, not partial metrics
  // text.
  try {
    // Brings the totals up to date, as the traffic route does.
    reloading = service::forwarding_traffic().reloading;
    for (health_row& row : service::health_snapshot()) {
      forwarding_metrics m;
      m.local_port = row.local_port;
      m.relay_processes = row.relay_processes;
      m.connections = row.connections;
      if (row.backend) {
        m.backend_probed = true;
        // Milliseconds to seconds: 250 ms becomes 0.25. A probed backend with no connect time
        // keeps only backend_probed.
        if (row.backend->connect_ms) m.backend_connect_seconds = *row.backend->connect_ms / 1000.0;
      }
      m.info = std::move(row.info);
      forwardings.push_back(std::move(m));
    }
  } catch (const std::exception&) {
    return plain_status_response(500);
  }
  std::optional<host_counters> host;
  std::optional<process_figures> process;
  // Host and process figures are optional: a read that throws leaves them empty, and the rest is
  // still rendered.
  try {
    host = read_host_counters();
  } catch (const std::exception&) {
  }
  try {
    process = read_process_figures();
  } catch (const std::exception&) {
  }
  http_response r;
  r.content_type = "text/plain; version=0.0.4; charset=utf-8";
  service::config_file_health file = service::config_file_health_now();
  r.body = render_metrics(kProgramVersion, forwardings, host, process,
                          {reloading, file.last_load_ok, file.last_save_ok, file.save_failures});
  return r;
}

}  // namespace portfwd
