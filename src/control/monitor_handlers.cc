#include "control/monitor_handlers.h"

#include <exception>

#include "control/reply.h"
#include "monitor/metrics_text.h"
#include "monitor/system_stats.h"
#include "service/queries.h"

namespace portfwd {

http_response forwarding_traffic(const http_request&) {
  return run_operation("获取流量失败: ", [] {
    nlohmann::ordered_json j;
    j["status"] = "success";
    j["traffic_data"] = service::forwarding_traffic();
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
    for (auto& [port, info] : service::traffic_snapshot())
      forwardings.push_back({port, std::move(info)});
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
