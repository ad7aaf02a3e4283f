#include "service/operations.h"

#include <optional>

#include "relay/launch.h"
#include "relay/launch_reason.h"
#include "relay/relay_rule.h"
#include "relay/terminate.h"
#include "service/refresh.h"
#include "state/config_file.h"
#include "sys/process_table.h"

namespace portfwd {
namespace {

operation_outcome error(std::string message, std::string reason = {}) {
  operation_outcome o;
  o.message = std::move(message);
  o.reason = std::move(reason);
  return o;
}

// "端口 {port} 已经被占用", with the process whose command line claims the
// port as its reason.
operation_outcome port_taken(const std::string& port) {
  std::string reason;
  for (const process_entry& p : scan_processes())
    if (!p.argv.empty() && mentions_port(p.command_line, port)) {
      reason = "PID " + std::to_string(p.pid) + " (" + p.command_line.substr(0, 120) + ") 在使用它";
      break;
    }
  return error("端口 " + port + " 已经被占用", reason);
}

// Saves, and answers success with the table as it is now.
operation_outcome saved_success(std::string message) REQUIRES(table_lock) {
  operation_outcome o;
  o.success = true;
  o.message = std::move(message);
  o.save_failure = save_config_to_json();
  o.table = table_to_json(running_socats);
  return o;
}

// Puts the forwarding an update had removed back where it was, stopped.
void keep_old_forwarding(const std::string& key, size_t position, forwarding_info old)
    REQUIRES(table_lock) {
  old.status = "stopped";
  old.latency = "N/A";
  old.relay_generation = forwarding_info::next_relay_generation();
  running_socats.erase(key);
  running_socats.insert_at(position, key, std::move(old));
  save_config_to_json();
}

}  // namespace

listen_options options_of(const forwarding_info& info) {
  return {info.bind_address, info.allow_from, info.max_connections};
}

forwarding_info new_running_record(const forwarding_spec& spec, std::uint64_t traffic_in,
                                   std::uint64_t traffic_out, const forwarding_info* base) {
  forwarding_info info;
  if (base) {
    info.name = base->name;
    info.note = base->note;
    info.bind_address = base->bind_address;
    info.allow_from = base->allow_from;
    info.max_connections = base->max_connections;
  }
  for (auto [given, field] : {std::pair{&spec.name, &info.name},
                              {&spec.note, &info.note},
                              {&spec.bind_address, &info.bind_address},
                              {&spec.allow_from, &info.allow_from},
                              {&spec.max_connections, &info.max_connections}})
    if (*given) *field = **given;
  info.protocol = spec.protocol;
  info.remote_host = spec.remote_host;
  info.remote_port = spec.remote_port;
  info.status = "running";
  info.latency = "Checking...";
  info.traffic_in_total = traffic_in;
  info.traffic_out_total = traffic_out;
  return info;
}

namespace service {
namespace {

// The port texts of a request that are digits but no port (0, 65536, 99999,
// 08080): refused before anything is looked up or started.
std::optional<std::string> out_of_range_port(const forwarding_spec& spec) {
  for (const std::string* port : {&spec.local_port, &spec.remote_port})
    if (is_out_of_range_port(*port)) return out_of_range_port_message(*port);
  return std::nullopt;
}

// Characters, not bytes: UTF-8 code points.
size_t characters(const std::string& text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// The optional fields of a request that cannot be taken as they are: too
// long a name or note, listen options the relay could not use.  Refused
// before anything is looked up or started.
std::optional<std::string> refused_optional_fields(const forwarding_info& record) {
  if (characters(record.name) > 64) return std::string("名称最多 64 个字符");
  if (characters(record.note) > 500) return std::string("备注最多 500 个字符");
  std::string problem = listen_options_problem(record.protocol, options_of(record));
  if (!problem.empty()) return problem;
  return std::nullopt;
}

operation_outcome create_forwarding_now(const forwarding_spec& spec) {
  if (auto refused = out_of_range_port(spec)) return error(*refused);
  forwarding_info record = new_running_record(spec);
  if (is_valid_protocol(spec.protocol))
    if (auto refused = refused_optional_fields(record)) return error(*refused);
  table_guard lock;
  if (is_port_in_use(spec.local_port)) return port_taken(spec.local_port);
  std::string reason;
  switch (launch_socat(spec.protocol, spec.local_port, spec.remote_host, spec.remote_port, &reason,
                       options_of(record))) {
    case launch_outcome::invalid_protocol:
      return error("无效的协议类型");
    case launch_outcome::not_running:
      return error("启动转发失败: " + spec.local_port, reason);
    case launch_outcome::running:
      break;
  }
  running_socats.assign(spec.local_port, record);
  start_status_refresh(spec.local_port, spec.protocol);
  std::string upper = spec.protocol == "tcp" ? "TCP" : "UDP";
  return saved_success("成功创建 " + upper + " 端口转发: " + spec.local_port + " -> " +
                       spec.remote_host + ":" + spec.remote_port);
}

operation_outcome update_forwarding_now(const std::string& original, const forwarding_spec& spec) {
  if (auto refused = out_of_range_port(spec)) return error(*refused);
  table_guard lock;
  const std::string& local_port = spec.local_port;
  // A port that another forwarding of the table holds, stopped ones
  // included, is as taken as one a relay serves: the update would replace
  // that forwarding.
  if (local_port != original && is_port_in_use(local_port)) return port_taken(local_port);
  if (local_port != original && running_socats.contains(local_port))
    return error("端口 " + local_port + " 已经被占用", "表中已有端口 " + local_port + " 的转发");
  const forwarding_info* current = running_socats.find(original);
  if (current == nullptr) return error("端口 " + original + " 未找到转发规则");
  forwarding_info record =
      new_running_record(spec, current->traffic_in_total, current->traffic_out_total, current);
  if (is_valid_protocol(spec.protocol))
    if (auto refused = refused_optional_fields(record)) return error(*refused);
  // Refused arguments change nothing: the old relay keeps serving.
  switch (check_launch_arguments(spec.protocol, local_port, spec.remote_host, spec.remote_port,
                                 options_of(record))) {
    case launch_outcome::invalid_protocol:
      return error("无效的协议类型");
    case launch_outcome::not_running:
      return error("更新转发失败: " + local_port,
                   explain_refused_launch(spec.protocol, local_port, spec.remote_host,
                                          spec.remote_port, options_of(record)));
    case launch_outcome::running:
      break;
  }
  forwarding_info old = *current;
  size_t position = *running_socats.position(original);
  terminate_all_relays_of_port(original);
  running_socats.erase(original);
  launch_outcome outcome;
  std::string reason;
  try {
    outcome = launch_socat(spec.protocol, local_port, spec.remote_host, spec.remote_port, &reason,
                           options_of(record));
  } catch (...) {
    keep_old_forwarding(original, position, old);
    throw;
  }
  if (outcome != launch_outcome::running) {
    keep_old_forwarding(original, position, old);
    return error("更新转发失败: " + local_port, reason);
  }
  running_socats.assign(local_port, record);
  start_status_refresh(local_port, spec.protocol);
  return saved_success("成功更新端口转发: " + original + " -> " + local_port);
}

operation_outcome stop_forwarding_now(const std::string& local_port) {
  table_guard lock;
  if (!running_socats.contains(local_port)) return error("端口 " + local_port + " 没有运行转发");
  terminate_all_relays_of_port(local_port);
  forwarding_info* info = running_socats.find(local_port);
  info->status = "stopped";
  info->latency = "N/A";
  info->relay_generation = forwarding_info::next_relay_generation();
  return saved_success("成功停止端口转发: " + local_port);
}

operation_outcome resume_forwarding_now(const std::string& local_port) {
  table_guard lock;
  forwarding_info* info = running_socats.find(local_port);
  if (info == nullptr) return error("端口 " + local_port + " 没有配置信息");
  if (info->status != "stopped") return error("端口 " + local_port + " 不是停止状态");
  std::string protocol = info->protocol;
  std::string reason;
  switch (launch_socat(protocol, local_port, info->remote_host, info->remote_port, &reason,
                       options_of(*info))) {
    case launch_outcome::invalid_protocol:
      return error("无效的协议类型");
    case launch_outcome::not_running:
      return error("恢复转发失败: " + local_port, reason);
    case launch_outcome::running:
      break;
  }
  info->status = "running";
  info->latency = "Checking...";
  info->relay_generation = forwarding_info::next_relay_generation();
  start_status_refresh(local_port, protocol);
  return saved_success("成功恢复端口转发: " + local_port);
}

operation_outcome delete_forwarding_now(const std::string& local_port) {
  table_guard lock;
  if (!running_socats.contains(local_port)) return error("端口 " + local_port + " 没有运行转发");
  terminate_all_relays_of_port(local_port);
  running_socats.erase(local_port);
  return saved_success("成功删除端口转发: " + local_port);
}

operation_outcome check_status_now(const std::string& local_port) {
  table_guard lock;
  forwarding_info* info = running_socats.find(local_port);
  if (info == nullptr) return error("端口 " + local_port + " 没有运行转发");
  info->latency = "Checking...";
  start_status_refresh(local_port, info->protocol);
  operation_outcome o;
  o.success = true;
  o.message = "检测已开始，结果稍后更新";
  o.table = table_to_json(running_socats);
  return o;
}

operation_outcome annotate_forwarding_now(const std::string& local_port,
                                          const std::optional<std::string>& name,
                                          const std::optional<std::string>& note) {
  table_guard lock;
  forwarding_info* info = running_socats.find(local_port);
  if (info == nullptr) return error("端口 " + local_port + " 未找到转发规则");
  forwarding_info changed = *info;
  if (name) changed.name = *name;
  if (note) changed.note = *note;
  // Only the two labels are checked: the rest is as it was.
  forwarding_info labels;
  labels.name = changed.name;
  labels.note = changed.note;
  if (auto refused = refused_optional_fields(labels)) return error(*refused);
  info->name = changed.name;
  info->note = changed.note;
  return saved_success("成功修改端口转发的名称和备注: " + local_port);
}

nlohmann::ordered_json spec_fields(const forwarding_spec& spec) {
  nlohmann::ordered_json f;
  f["local_port"] = spec.local_port;
  f["remote_host"] = spec.remote_host;
  f["remote_port"] = spec.remote_port;
  f["protocol"] = spec.protocol;
  for (auto [name, given] : {std::pair{"name", &spec.name},
                             {"note", &spec.note},
                             {"bind_address", &spec.bind_address},
                             {"allow_from", &spec.allow_from},
                             {"max_connections", &spec.max_connections}})
    if (*given) f[name] = **given;
  return f;
}

nlohmann::ordered_json port_field(const std::string& local_port) {
  nlohmann::ordered_json f;
  f["local_port"] = local_port;
  return f;
}

// Runs the operation and records it, a failure it lets through included.
template <typename Operation>
operation_outcome recorded(const change_origin& origin, const char* name,
                           const nlohmann::ordered_json& fields, Operation operation) {
  try {
    operation_outcome o = operation();
    record_change(origin, name, fields, o.success ? "success" : "error", o.message);
    return o;
  } catch (const std::exception& e) {
    record_change(origin, name, fields, "failure", e.what());
    throw;
  }
}

}  // namespace

operation_outcome create_forwarding(const forwarding_spec& spec, const change_origin& origin) {
  return recorded(origin, "create_forwarding", spec_fields(spec),
                  [&] { return create_forwarding_now(spec); });
}

operation_outcome update_forwarding(const std::string& original, const forwarding_spec& spec,
                                    const change_origin& origin) {
  nlohmann::ordered_json fields = spec_fields(spec);
  fields["local_port_original"] = original;
  return recorded(origin, "update_forwarding", fields,
                  [&] { return update_forwarding_now(original, spec); });
}

operation_outcome stop_forwarding(const std::string& local_port, const change_origin& origin) {
  return recorded(origin, "stop_forwarding", port_field(local_port),
                  [&] { return stop_forwarding_now(local_port); });
}

operation_outcome resume_forwarding(const std::string& local_port, const change_origin& origin) {
  return recorded(origin, "resume_forwarding", port_field(local_port),
                  [&] { return resume_forwarding_now(local_port); });
}

operation_outcome delete_forwarding(const std::string& local_port, const change_origin& origin) {
  return recorded(origin, "delete_forwarding", port_field(local_port),
                  [&] { return delete_forwarding_now(local_port); });
}

operation_outcome check_status(const std::string& local_port, const change_origin& origin) {
  return recorded(origin, "check_status", port_field(local_port),
                  [&] { return check_status_now(local_port); });
}

operation_outcome annotate_forwarding(const std::string& local_port,
                                      const std::optional<std::string>& name,
                                      const std::optional<std::string>& note,
                                      const change_origin& origin) {
  nlohmann::ordered_json fields = port_field(local_port);
  if (name) fields["name"] = *name;
  if (note) fields["note"] = *note;
  return recorded(origin, "annotate_forwarding", fields,
                  [&] { return annotate_forwarding_now(local_port, name, note); });
}

}  // namespace service
}  // namespace portfwd
