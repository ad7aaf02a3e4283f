#include "service/transfer.h"

#include "relay/launch.h"
#include "relay/relay_rule.h"
#include "service/operations.h"
#include "service/queries.h"
#include "state/config_file.h"
#include "state/config_reader.h"

namespace portfwd {
namespace service {
namespace {

bool same_forwarding(const forwarding_info& a, const forwarding_info& b) {
  return a.protocol == b.protocol && a.remote_host == b.remote_host &&
         convert_port_text(a.remote_port) == convert_port_text(b.remote_port) &&
         a.bind_address == b.bind_address && a.allow_from == b.allow_from &&
         a.max_connections == b.max_connections;
}

}  // namespace

std::string export_document() {
  bool from_last_view = false;
  return render_config_document(*table_for_reading(from_last_view));
}

import_preview preview_import(const std::string& document) {
  import_preview preview;
  config_contents contents = parse_config_text(document);
  if (contents.failure) {
    preview.failure = *contents.failure;
    return preview;
  }
  if (!contents.shaped) {
    preview.failure = "不是 portfwd 导出的文件 (需要一个带 forwardings 数组的对象)";
    return preview;
  }
  preview.readable = true;
  bool from_last_view = false;
  std::shared_ptr<const forwarding_table> shared = table_for_reading(from_last_view);
  const forwarding_table& table = *shared;
  for (const stored_forwarding& f : contents.forwardings) {
    const forwarding_info& info = f.info;
    nlohmann::ordered_json item = record_to_json(info);
    item.erase("latency");
    item.erase("traffic_in_total");
    item.erase("traffic_out_total");
    nlohmann::ordered_json entry;
    entry["local_port"] = f.local_port;
    for (auto& [k, v] : item.items()) entry[k] = v;
    std::string reason;
    const char* kind = "new";
    std::string problem = listen_options_problem(info.protocol, options_of(info));
    if (!is_valid_protocol(info.protocol)) {
      kind = "invalid";
      reason = "无效的协议类型";
    } else if (check_launch_arguments(info.protocol, f.local_port, info.remote_host,
                                      info.remote_port) != launch_outcome::running) {
      kind = "invalid";
      reason = "端口或主机无效";
    } else if (!problem.empty()) {
      kind = "invalid";
      reason = problem;
    } else if (const forwarding_info* current = table.find(f.local_port)) {
      if (same_forwarding(*current, info)) {
        kind = "same";
      } else {
        kind = "conflict";
        reason = "表中已有端口 " + f.local_port + " 的转发: " + current->protocol + " -> " +
                 current->remote_host + ":" + current->remote_port;
      }
    } else if (is_port_in_use(f.local_port)) {
      kind = "conflict";
      reason = "端口 " + f.local_port + " 已经被占用";
    }
    entry["kind"] = kind;
    if (!reason.empty()) entry["reason"] = reason;
    preview.items.push_back(std::move(entry));
  }
  return preview;
}

}  // namespace service
}  // namespace portfwd
