/*
 * Assembles the control interface's route table. Each fixed path is paired with a method and its
 * handler, and one GET route is added per embedded static file. "/login" appears twice, told apart
 * by method.
 */
#include "control/routes.h"

#include "control/auth.h"
#include "control/forwarding_handlers.h"
#include "control/monitor_handlers.h"
#include "control/page.h"
#include "control/static_files.h"

namespace portfwd {

std::vector<route> control_routes() {
  std::vector<route> routes = {
      {"/", "GET", index},
      {"/create_forwarding", "POST", create_forwarding},
      {"/update_forwarding", "POST", update_forwarding},
      {"/stop_forwarding", "POST", stop_forwarding},
      {"/resume_forwarding", "POST", resume_forwarding},
      {"/delete_forwarding", "POST", delete_forwarding},
      {"/list_forwardings", "GET", list_forwardings},
      {"/check_status", "POST", check_status},
      {"/annotate_forwarding", "POST", annotate_forwarding},
      {"/system_info", "GET", get_system_info},
      {"/forwarding_traffic", "GET", forwarding_traffic},
      {"/forwarding_health", "GET", forwarding_health},
      {"/metrics", "GET", metrics},
      {"/changes", "GET", changes},
      {"/export", "GET", export_forwardings},
      {"/import_preview", "POST", import_preview},
      {"/apply", "POST", apply},
      {"/traffic_history", "GET", traffic_history},
      {"/forwarding_connections", "GET", forwarding_connections},
      {"/login", "GET", login_page},
      {"/login", "POST", login},
      {"/logout", "POST", logout},
  };
  for (const static_file& file : embedded_static_files())
    routes.push_back({file.path, "GET", [&file](const http_request& request) {
                        return serve_static_file(file, request);
                      }});
  return routes;
}

}  // namespace portfwd
