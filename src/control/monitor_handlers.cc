#include "control/monitor_handlers.h"

#include <exception>
#include <mutex>

#include "control/reply.h"
#include "monitor/metrics_text.h"
#include "monitor/system_stats.h"
#include "monitor/traffic.h"
#include "state/forwarding_table.h"

namespace portfwd {

http_response forwarding_traffic(const http_request&) {
  return run_operation("获取流量失败: ", [] {
    nlohmann::ordered_json traffic_data;
    {
      std::lock_guard<std::mutex> lock(table_lock);
      traffic_data = get_forwarding_traffic();
    }
    nlohmann::ordered_json j;
    j["status"] = "success";
    j["traffic_data"] = std::move(traffic_data);
    return json_response(j);
  });
}

http_response get_system_info(const http_request&) {
  try {
    return json_response(system_figures_to_json(read_system_figures()));
  } catch (const std::exception&) {
    return plain_status_response(500);
  }
}

http_response metrics(const http_request&) {
  std::vector<forwarding_metrics> forwardings;
  try {
    std::lock_guard<std::mutex> lock(table_lock);
    get_forwarding_traffic();
    for (const auto& [port, info] : running_socats) forwardings.push_back({port, info});
  } catch (const std::exception&) {
    return plain_status_response(500);
  }
  std::optional<system_figures> host;
  try {
    host = read_system_figures();
  } catch (const std::exception&) {
  }
  http_response r;
  r.content_type = "text/plain; version=0.0.4; charset=utf-8";
  r.body = render_metrics(forwardings, host);
  return r;
}

}  // namespace portfwd
