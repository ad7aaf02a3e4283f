#include "service/transfer.h"

#include <set>

#include "relay/launch.h"
#include "relay/relay_index.h"
#include "relay/relay_rule.h"
#include "service/forwarding_check.h"
#include "service/queries.h"
#include "state/config_file.h"
#include "state/config_reader.h"
#include "state/forwarding_fields.h"
#include "sys/process_table.h"
#include "sys/socket_table.h"

namespace portfwd {
namespace service {
namespace {

// The same relay: what a forwarding's relay is started with.
bool same_relay(const forwarding_info& a, const forwarding_info& b) {
  return a.protocol == b.protocol && a.remote_host == b.remote_host &&
         convert_port_text(a.remote_port) == convert_port_text(b.remote_port) &&
         a.bind_address == b.bind_address && a.allow_from == b.allow_from &&
         a.max_connections == b.max_connections;
}

// The members other than the relay's in which the two differ: the labels and
// the status.
std::vector<std::string> other_changes(const forwarding_info& now, const forwarding_info& file) {
  std::vector<std::string> changed;
  for (const field_description& f : forwarding_fields())
    if ((f.kind == field_kind::label || f.kind == field_kind::status) && now.*f.text != file.*f.text)
      changed.push_back(f.member);
  return changed;
}

// Every port something holds now, from one process listing and the socket
// tables: mentioned after "LISTEN:" on a command line, or listened on (TCP)
// or bound (UDP) by any socket.
struct ports_in_use {
  std::set<std::string> mentioned;
  std::set<std::uint16_t> tcp, udp;
  bool holds(const std::string& port, const std::string& protocol) const {
    if (mentioned.count(port)) return true;
    std::optional<std::uint16_t> p = parse_port_text(port);
    if (!p) return false;
    return (protocol == kProtocolUdp ? udp : tcp).count(*p) > 0;
  }
};

ports_in_use find_ports_in_use() {
  ports_in_use in_use;
  for (const process_entry& p : scan_processes())
    for (std::string_view port : mentioned_ports(p.command_line)) in_use.mentioned.emplace(port);
  for (const socket_entry& e : read_socket_table(socket_protocol::tcp))
    if (e.state == kTcpListen) in_use.tcp.insert(e.local_port);
  for (const socket_entry& e : read_socket_table(socket_protocol::udp))
    in_use.udp.insert(e.local_port);
  return in_use;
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
  ports_in_use in_use = find_ports_in_use();
  std::set<std::string> seen;
  for (const stored_forwarding& f : contents.forwardings) {
    const forwarding_info& info = f.info;
    nlohmann::ordered_json entry;
    entry["local_port"] = f.local_port;
    nlohmann::ordered_json record = record_to_json(info);
    for (auto& [k, v] : record.items())
      if (k != "latency" && k != "traffic_in_total" && k != "traffic_out_total") entry[k] = v;
    // What a create of the row would check, and the table's and the host's
    // view of its port.
    forwarding_spec spec{f.local_port, info.remote_host, info.remote_port, info.protocol};
    for (const auto& [member, value] : optional_members(info)) spec.optional[member] = *value;
    checked_request c = check_request(spec, nullptr, "启动转发失败: " + f.local_port);
    const forwarding_info* current = table.find(f.local_port);
    std::optional<refusal> refused = c.before_lookup ? c.before_lookup : c.at_launch;
    std::string kind = "new", reason, code;
    std::vector<std::string> changes;
    if (!seen.insert(f.local_port).second) {
      kind = "invalid";
      code = "duplicate_port";
      reason = "文件中前面已有端口 " + f.local_port + " 的转发";
    } else if (refused) {
      kind = "invalid";
      code = refused->code;
      reason = refused->reason.empty() ? refused->message : refused->reason;
    } else if (current) {
      if (!same_relay(*current, info)) {
        kind = "conflict";
        code = "port_in_table";
        reason = "表中已有端口 " + f.local_port + " 的转发: " + current->protocol + " -> " +
                 current->remote_host + ":" + current->remote_port;
      } else if (!(changes = other_changes(*current, info)).empty()) {
        kind = "changed";
      } else {
        kind = "same";
      }
    } else if (in_use.holds(f.local_port, info.protocol)) {
      kind = "conflict";
      code = "port_in_use";
      reason = "端口 " + f.local_port + " 已经被占用";
    }
    entry["kind"] = kind;
    if (!reason.empty()) entry["reason"] = reason;
    if (!code.empty()) entry["reason_code"] = code;
    if (!changes.empty()) entry["changes"] = changes;
    preview.items.push_back(std::move(entry));
  }
  return preview;
}

}  // namespace service
}  // namespace portfwd
