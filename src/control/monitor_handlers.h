// The watching routes: traffic totals, host figures and the metrics scrape.
//
// forwarding_traffic runs under table_lock with the catch-all prefix
// "获取流量失败: ".  get_system_info touches no table and takes no lock; a
// figure that cannot be read gives the plain 500.  metrics brings the totals
// up to date exactly as forwarding_traffic does (save included) and answers
// in Prometheus' text format.
#pragma once

#include "control/http_types.h"

namespace portfwd {

http_response forwarding_traffic(const http_request& request);
// GET /forwarding_health: {"status": "success", "forwarding_health": {port:
// {relay_alive, relay_processes, backend_ms, backend_error}}}, with the
// catch-all prefix "获取健康状态失败: ".
http_response forwarding_health(const http_request& request);
// GET /traffic_history?local_port=P: {"status": "success", "history": the
// port's minutes and days (service/traffic_history.h)}; without the port,
// every forwarding's last `minutes` (default 60) rates as "rates".
http_response traffic_history(const http_request& request);
// GET /forwarding_connections?local_port=P: {"status": "success",
// "connections": [{client, since}]}.
http_response forwarding_connections(const http_request& request);
http_response get_system_info(const http_request& request);
http_response metrics(const http_request& request);

}  // namespace portfwd
