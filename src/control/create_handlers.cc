// The forwardings' list and their creation.
#include <mutex>

#include "control/forwarding_form.h"
#include "control/forwarding_handlers.h"
#include "control/reply.h"
#include "relay/launch.h"
#include "relay/refresh.h"
#include "relay/relay_rule.h"
#include "state/config_file.h"
#include "state/forwarding_table.h"

namespace portfwd {

namespace {

// The last list reply and the table version it shows; guarded by table_lock.
std::string list_body;
// All ones, so the first list call builds the body unless the table's version happens to equal
// this value.
std::uint64_t list_version = ~0ULL;

}  // namespace

http_response list_forwardings(const http_request&) {
  http_response r;
  r.content_type = "application/json";
  std::lock_guard<std::mutex> lock(table_lock);
  const forwarding_table& table = running_socats;
  // The JSON is rebuilt only when the table's version has moved since the cached body; otherwise
  // the same string is copied out.
  if (table.version() != list_version) {
    nlohmann::ordered_json j;
    j["status"] = "success";
    j["running_socats"] = table_to_json(table);
    list_body = json_response(j).body;
    list_version = table.version();
  }
  r.body = list_body;
  return r;
}

http_response create_forwarding(const http_request& request) {
  return run_operation("创建转发失败: ", [&] {
    // The port check, the launch, the table record and the save all run under table_lock, as one
    // step against other holders of that lock.
    std::lock_guard<std::mutex> lock(table_lock);
    forwarding_form form = read_forwarding_form(request);
    if (is_port_in_use(form.local_port))
      return error_reply("端口 " + form.local_port + " 已经被占用");
    switch (launch_socat(form.protocol, form.local_port, form.remote_host, form.remote_port)) {
      case launch_outcome::invalid_protocol:
        return error_reply("无效的协议类型");
      case launch_outcome::not_running:
        return error_reply("启动转发失败: " + form.local_port);
      case launch_outcome::running:
        break;
    }
    // The record and the saved config are written only after launch_socat reported running; both
    // refusals return before touching either.
    running_socats.assign(form.local_port, new_running_record(form));
    start_status_refresh(form.local_port, form.protocol);
    save_config_to_json();
    // Any protocol text other than "tcp" is shown as UDP. This line is reached only after
    // launch_socat accepted the protocol.
    std::string upper = form.protocol == "tcp" ? "TCP" : "UDP";
    return success_reply("成功创建 " + upper + " 端口转发: " + form.local_port + " -> " +
                             form.remote_host + ":" + form.remote_port,
                         table_to_json(running_socats));
  });
}

}  // namespace portfwd
