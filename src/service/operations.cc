/*
 * Carries out the forwarding operations against running_socats while holding table_lock through a
 * table_guard. Each *_now function checks the request, refuses on a taken port, a failed check or
 * an oversized config, launches or ends relays, then changes the table and answers through
 * saved_success, which also saves config.json. The public wrappers run the *_now functions through
 * recorded, which writes every outcome to the change history, thrown failures included.
 * create_forwardings does the same checks for a batch under one lock hold, launches all relays in
 * one call and saves once. update restores the old forwarding when the new relay fails.
 */
#include "service/operations.h"

#include <set>

#include <optional>

#include "monitor/traffic.h"
#include "relay/launch.h"
#include "relay/launch_reason.h"
#include "relay/relay_rule.h"
#include "relay/terminate.h"
#include "service/refresh.h"
#include "service/traffic_history.h"
#include "state/config_file.h"
#include "state/config_reader.h"
#include "state/forwarding_fields.h"
#include "sys/process_table.h"

namespace portfwd {
namespace service {
namespace {

// success stays false and table stays empty: only saved_success and the success paths set them.
operation_outcome error(std::string message, std::string reason = {}, std::string code = {}) {
  operation_outcome o;
  o.message = std::move(message);
  o.reason = std::move(reason);
  o.reason_code = std::move(code);
  return o;
}

operation_outcome refused(const refusal& r) { return error(r.message, r.reason, r.code); }

operation_outcome failed_launch(const std::string& message, const failure_reason& why) {
  return error(message, why.text, why.code);
}

// "端口 {port} 已经被占用", with what holds the port as its reason: the
// forwarding of the table that has it (its relay is ours, so its PID would
// tell the user nothing), else the process whose command line claims it.
operation_outcome port_taken(const std::string& port) REQUIRES(table_lock) {
  // A forwarding in the table is named first; otherwise the first process whose command line
  // mentions the port is named. If none is found, the reason stays empty and the code is
  // port_in_use.
  if (const forwarding_info* held = running_socats.find(port)) {
    std::string what = held->protocol + " → " + held->remote_host + ":" + held->remote_port;
    if (!held->name.empty()) what += "，" + held->name;
    return error("端口 " + port + " 已经被占用", "表中已有端口 " + port + " 的转发（" + what + "）",
                 "port_in_table");
  }
  std::string reason;
  for (const process_entry& p : scan_processes())
    if (!p.argv.empty() && mentions_port(p.command_line, port)) {
      // The command line is cut to its first 120 characters so the reason stays short.
      reason = "PID " + std::to_string(p.pid) + " (" + p.command_line.substr(0, 120) + ") 在使用它";
      break;
    }
  return error("端口 " + port + " 已经被占用", reason, "port_in_use");
}

// A change the file could not hold: refused before anything is done.
std::optional<refusal> too_large(const std::vector<table_change>& changes) REQUIRES(table_lock) {
  const forwarding_table& table = running_socats;
  // config_document_size measures the document as it would be with the changes applied. The limit
  // is shown in MiB by shifting 20 bits: a limit of 8388608 bytes prints as 8.
  if (config_document_size(table, changes) <= kConfigSizeLimit) return std::nullopt;
  return refusal{"config_too_large",
                 "这次修改会让 config.json 超过 " + std::to_string(kConfigSizeLimit >> 20) +
                     " MiB 的上限 (读回时会被拒绝)，没有做",
                 {}};
}

// Saves, and answers success with the table as it is now.
operation_outcome saved_success(std::string message) REQUIRES(table_lock) {
  operation_outcome o;
  o.success = true;
  o.message = std::move(message);
  // A failed save does not turn success false; its text goes to save_failure while the change
  // stays in effect.
  o.save_failure = save_config_to_json();
  o.table = table_to_json(running_socats);
  return o;
}

// Puts the forwarding an update had removed back where it was, as it was:
// its relay started again when it was running (stopped when that fails too).
void restore_old_forwarding(const std::string& key, size_t position, forwarding_info old)
    REQUIRES(table_lock) {
  // The new generation and the cleared readings make the restarted relay count from zero, as
  // resume does.
  old.relay_generation = forwarding_info::next_relay_generation();
  old.last_traffic_in.reset();
  old.last_traffic_out.reset();
  bool was_running = old.status == kStatusRunning;
  running_socats.erase(key);
  // Erased and reinserted at the position captured before update erased it, so the forwarding
  // keeps its place.
  running_socats.insert_at(position, key, old);
  if (was_running) {
    launch_outcome back = launch_outcome::not_running;
    // A throw from the relaunch is swallowed and treated as not_running: the forwarding then ends
    // up stopped instead of raising a second failure while update is already failing.
    try {
      back = launch_relay(relay_target_of(key, old));
    } catch (const std::exception&) {
    }
    forwarding_info* info = running_socats.find(key);
    if (back == launch_outcome::running) {
      info->latency = std::string(kLatencyChecking);
      start_status_refresh(key, info->protocol);
    } else {
      info->status = std::string(kStatusStopped);
      info->latency = std::string(kLatencyNone);
    }
  }
  // The save result is dropped here; update's own outcome or rethrow is what the caller sees.
  save_config_to_json();
}

operation_outcome create_forwarding_now(const forwarding_spec& spec) {
  // The check runs before the lock is taken; a before_lookup refusal is answered without touching
  // the table.
  checked_request c = check_request(spec, nullptr, "启动转发失败: " + spec.local_port);
  if (c.before_lookup) return refused(*c.before_lookup);
  table_guard lock;
  // A taken port is reported ahead of the check's at_launch refusal.
  if (is_port_in_use(spec.local_port)) return port_taken(spec.local_port);
  if (c.at_launch) return refused(*c.at_launch);
  if (auto r = too_large({{c.local_port, &c.record}})) return refused(*r);
  failure_reason why;
  // The relay is launched before the table changes, so a failed launch leaves the table as it was.
  if (launch_relay(c.target, &why) != launch_outcome::running)
    return failed_launch("启动转发失败: " + spec.local_port, why);
  running_socats.assign(c.local_port, c.record);
  note_forwarding_created(c.local_port);
  start_status_refresh(c.local_port, spec.protocol);
  std::string upper = spec.protocol == kProtocolTcp ? "TCP" : "UDP";
  return saved_success("成功创建 " + upper + " 端口转发: " + spec.local_port + " -> " +
                       spec.remote_host + ":" + spec.remote_port);
}

operation_outcome update_forwarding_now(const std::string& original, const forwarding_spec& spec,
                                        nlohmann::ordered_json& before) {
  table_guard lock;
  const std::string& local_port = spec.local_port;
  // A port that another forwarding of the table holds, stopped ones
  // included, is as taken as one a relay serves: the update would replace
  // that forwarding.
  if (local_port != original && is_port_in_use(local_port)) return port_taken(local_port);
  // Covers a stopped forwarding on the new port, which is_port_in_use may not see because no relay
  // serves it.
  if (local_port != original && running_socats.contains(local_port))
    return error("端口 " + local_port + " 已经被占用", "表中已有端口 " + local_port + " 的转发",
                 "port_in_table");
  const forwarding_info* current = running_socats.find(original);
  if (current == nullptr) return error("端口 " + original + " 未找到转发规则", {}, "not_found");
  // Filled before the argument checks, so the history keeps the old record even when the update is
  // refused.
  before = record_to_json(*current);
  checked_request c = check_request(spec, current, "更新转发失败: " + local_port);
  // Refused arguments change nothing: the old relay keeps serving.
  if (c.before_lookup) return refused(*c.before_lookup);
  if (c.at_launch) return refused(*c.at_launch);
  // Copied so that too_large measures the new record with the totals it will carry.
  c.record.traffic_in_total = current->traffic_in_total;
  c.record.traffic_out_total = current->traffic_out_total;
  if (auto r = too_large({{original, nullptr}, {local_port, &c.record}})) return refused(*r);
  // The last counter read may raise the totals, so the old record is copied only after it and the
  // totals are copied again.
  read_traffic_before_ending(original);
  forwarding_info old = *running_socats.find(original);
  c.record.traffic_in_total = old.traffic_in_total;
  c.record.traffic_out_total = old.traffic_out_total;
  // The position is taken before the erase, because restore_old_forwarding reinserts there.
  size_t position = *running_socats.position(original);
  terminate_all_relays_of_port(original);
  running_socats.erase(original);
  launch_outcome outcome;
  failure_reason why;
  try {
    outcome = launch_relay(c.target, &why);
  } catch (...) {
    restore_old_forwarding(original, position, old);
    throw;
  }
  if (outcome != launch_outcome::running) {
    restore_old_forwarding(original, position, old);
    return failed_launch("更新转发失败: " + local_port, why);
  }
  running_socats.assign(local_port, c.record);
  note_forwarding_moved(original, local_port);
  start_status_refresh(local_port, spec.protocol);
  return saved_success("成功更新端口转发: " + original + " -> " + local_port);
}

operation_outcome stop_forwarding_now(const std::string& local_port) {
  table_guard lock;
  if (!running_socats.contains(local_port))
    return error("端口 " + local_port + " 没有运行转发", {}, "not_found");
  // Counters are read before the relays end, so bytes carried up to the stop are counted.
  read_traffic_before_ending(local_port);
  terminate_all_relays_of_port(local_port);
  forwarding_info* info = running_socats.find(local_port);
  info->status = std::string(kStatusStopped);
  info->latency = std::string(kLatencyNone);
  // The record stays in the table, stopped, with a new generation as resume and update give it.
  info->relay_generation = forwarding_info::next_relay_generation();
  return saved_success("成功停止端口转发: " + local_port);
}

operation_outcome resume_forwarding_now(const std::string& local_port) {
  table_guard lock;
  forwarding_info* info = running_socats.find(local_port);
  if (info == nullptr) return error("端口 " + local_port + " 没有配置信息", {}, "not_found");
  // Only a stopped forwarding can resume; any other status is refused with not_stopped.
  if (info->status != kStatusStopped)
    return error("端口 " + local_port + " 不是停止状态", {}, "not_stopped");
  std::string protocol = info->protocol;
  relay_target target = relay_target_of(local_port, *info);
  failure_reason why;
  // The target is checked before launching, so an invalid protocol gets its own code instead of a
  // launch failure.
  switch (check_relay_target(target, &why)) {
    case launch_outcome::invalid_protocol:
      return error("无效的协议类型", {}, "bad_protocol");
    case launch_outcome::not_running:
      return failed_launch("恢复转发失败: " + local_port, why);
    case launch_outcome::running:
      break;
  }
  if (launch_relay(target, &why) != launch_outcome::running)
    return failed_launch("恢复转发失败: " + local_port, why);
  // Looked up again after the launch rather than reusing the pointer taken before it.
  info = running_socats.find(local_port);
  info->status = std::string(kStatusRunning);
  info->latency = std::string(kLatencyChecking);
  info->relay_generation = forwarding_info::next_relay_generation();
  // A new relay counts from zero: readings of the old one would hold its
  // bytes back until they passed them.
  info->last_traffic_in.reset();
  info->last_traffic_out.reset();
  start_status_refresh(local_port, protocol);
  return saved_success("成功恢复端口转发: " + local_port);
}

operation_outcome delete_forwarding_now(const std::string& local_port) {
  table_guard lock;
  if (!running_socats.contains(local_port))
    return error("端口 " + local_port + " 没有运行转发", {}, "not_found");
  read_traffic_before_ending(local_port);
  terminate_all_relays_of_port(local_port);
  // Unlike stop, the record goes too; the save then drops it from config.json.
  running_socats.erase(local_port);
  return saved_success("成功删除端口转发: " + local_port);
}

operation_outcome check_status_now(const std::string& local_port) {
  table_guard lock;
  forwarding_info* info = running_socats.find(local_port);
  if (info == nullptr) return error("端口 " + local_port + " 没有运行转发", {}, "not_found");
  // Set before the refresh starts, so the returned table shows checking. Nothing is saved, and
  // save_failure stays empty.
  info->latency = std::string(kLatencyChecking);
  start_status_refresh(local_port, info->protocol);
  operation_outcome o;
  o.success = true;
  o.message = "检测已开始，结果稍后更新";
  o.table = table_to_json(running_socats);
  return o;
}

operation_outcome annotate_forwarding_now(const std::string& local_port,
                                          const std::optional<std::string>& name,
                                          const std::optional<std::string>& note,
                                          nlohmann::ordered_json& before) {
  table_guard lock;
  forwarding_info* info = running_socats.find(local_port);
  if (info == nullptr) return error("端口 " + local_port + " 未找到转发规则", {}, "not_found");
  before = nlohmann::ordered_json::object();
  forwarding_info changed = *info;
  // Name and note are handled alike through their field descriptions. before keeps only non-empty
  // old values. A missing argument keeps the field, while an empty string clears it. A text
  // problem refuses before any change, since edits go to the copy.
  for (auto [member, given] : {std::pair{"name", &name}, {"note", &note}}) {
    const field_description& f = *find_forwarding_field(member);
    if (!(info->*f.text).empty()) before[member] = info->*f.text;
    if (!*given) continue;
    if (auto problem = text_problem(f, **given)) return refused(*problem);
    changed.*f.text = **given;
  }
  // The size is checked on the copy; only then are the two fields written to the live record.
  if (auto r = too_large({{local_port, &changed}})) return refused(*r);
  info->name = changed.name;
  info->note = changed.note;
  return saved_success("成功修改端口转发的名称和备注: " + local_port);
}

// The fields of a request for the change history, by the one description.
nlohmann::ordered_json spec_fields(const forwarding_spec& spec) {
  nlohmann::ordered_json f;
  f["local_port"] = spec.local_port;
  f["remote_host"] = spec.remote_host;
  f["remote_port"] = spec.remote_port;
  f["protocol"] = spec.protocol;
  // Only optional fields present in the request are added, in the order forwarding_fields lists
  // them.
  for (const field_description& d : forwarding_fields()) {
    auto given = spec.optional.find(d.member);
    if (given != spec.optional.end()) f[d.member] = given->second;
  }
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
  nlohmann::ordered_json before;
  try {
    operation_outcome o = operation(before);
    // A returned outcome is logged as success or error. A thrown one is logged as failure with
    // before as filled so far, then rethrown.
    record_change(origin, name, fields, before, o.success ? "success" : "error", o.message);
    return o;
  } catch (const std::exception& e) {
    record_change(origin, name, fields, before, "failure", e.what());
    throw;
  }
}

}  // namespace

std::vector<operation_outcome> create_forwardings(const std::vector<create_item>& items,
                                                  const change_origin& origin) {
  // Default outcomes are failures with empty messages until each item is answered.
  std::vector<operation_outcome> out(items.size());
  std::vector<checked_request> checked;
  checked.reserve(items.size());
  // Every request is checked before the lock, as create_forwarding_now does.
  for (const create_item& item : items)
    checked.push_back(check_request(item.spec, nullptr, "启动转发失败: " + item.spec.local_port));
  std::vector<bool> answered(items.size(), false);
  try {
    table_guard lock;
    // One listing for every port's check, as is_port_in_use makes one each.
    std::vector<process_entry> listing = scan_processes();
    std::vector<table_change> changes;
    std::vector<relay_target> targets;
    std::vector<size_t> launched_for;
    std::set<std::string> ports;
    auto answer = [&](size_t k, operation_outcome o) {
      out[k] = std::move(o);
      answered[k] = true;
    };
    for (size_t k = 0; k < items.size(); ++k) {
      checked_request& c = checked[k];
      const std::string& port = items[k].spec.local_port;
      if (c.before_lookup) {
        answer(k, refused(*c.before_lookup));
      } else if (running_socats.contains(port) || listing_mentions_port(listing, port) ||
                 !ports.insert(port).second) {
        answer(k, port_taken(port));
      } else if (c.at_launch) {
        answer(k, refused(*c.at_launch));
      } else {
        // An item not to be started goes in stopped and gets no relay launch.
        if (!items[k].start) {
          c.record.status = std::string(kStatusStopped);
          c.record.latency = std::string(kLatencyNone);
        }
        changes.push_back({c.local_port, &c.record});
        // The size is measured with every change accepted so far. A refused change is popped, so
        // later items are measured without it.
        if (auto r = too_large(changes)) {
          changes.pop_back();
          answer(k, refused(*r));
        } else if (items[k].start) {
          targets.push_back(c.target);
          launched_for.push_back(k);
        }
      }
    }
    // Results come back in targets order; launched_for maps each one back to its item index.
    std::vector<launch_result> launched = launch_relays(targets);
    std::vector<const launch_result*> launch_of(items.size(), nullptr);
    for (size_t i = 0; i < launched_for.size(); ++i) launch_of[launched_for[i]] = &launched[i];
    bool any = false;
    for (size_t k = 0; k < items.size(); ++k) {
      if (answered[k]) continue;
      const forwarding_spec& spec = items[k].spec;
      // A null entry means the item was not started; it is still added, stopped, without a status
      // refresh.
      if (launch_of[k] && launch_of[k]->outcome != launch_outcome::running) {
        answer(k, failed_launch("启动转发失败: " + spec.local_port, launch_of[k]->why));
        continue;
      }
      running_socats.assign(checked[k].local_port, checked[k].record);
      note_forwarding_created(checked[k].local_port);
      if (launch_of[k]) start_status_refresh(checked[k].local_port, spec.protocol);
      operation_outcome o;
      o.success = true;
      std::string upper = spec.protocol == kProtocolTcp ? "TCP" : "UDP";
      o.message = "成功创建 " + upper + " 端口转发: " + spec.local_port + " -> " + spec.remote_host +
                  ":" + spec.remote_port;
      answer(k, std::move(o));
      any = true;
    }
    // The file is saved once, only when at least one item was added, and every success carries the
    // same save result.
    if (any) {
      std::string save_failure = save_config_to_json();
      for (operation_outcome& o : out)
        if (o.success) o.save_failure = save_failure;
    }
  } catch (const std::exception& e) {
    for (size_t k = 0; k < items.size(); ++k)
      if (!answered[k]) {
        out[k].message = "创建转发失败: " + std::string(e.what());
        answered[k] = true;
      }
  }
  // Every item is recorded, refused ones included, with an empty before.
  for (size_t k = 0; k < items.size(); ++k)
    record_change(origin, "create_forwarding", spec_fields(items[k].spec), {},
                  out[k].success ? "success" : "error", out[k].message);
  return out;
}

operation_outcome create_forwarding(const forwarding_spec& spec, const change_origin& origin) {
  return recorded(origin, "create_forwarding", spec_fields(spec),
                  [&](nlohmann::ordered_json&) { return create_forwarding_now(spec); });
}

operation_outcome update_forwarding(const std::string& original, const forwarding_spec& spec,
                                    const change_origin& origin) {
  nlohmann::ordered_json fields = spec_fields(spec);
  // The original port is logged beside the new spec, so a move between ports shows both.
  fields["local_port_original"] = original;
  return recorded(origin, "update_forwarding", fields, [&](nlohmann::ordered_json& before) {
    return update_forwarding_now(original, spec, before);
  });
}

operation_outcome stop_forwarding(const std::string& local_port, const change_origin& origin) {
  return recorded(origin, "stop_forwarding", port_field(local_port),
                  [&](nlohmann::ordered_json&) { return stop_forwarding_now(local_port); });
}

operation_outcome resume_forwarding(const std::string& local_port, const change_origin& origin) {
  return recorded(origin, "resume_forwarding", port_field(local_port),
                  [&](nlohmann::ordered_json&) { return resume_forwarding_now(local_port); });
}

operation_outcome delete_forwarding(const std::string& local_port, const change_origin& origin) {
  return recorded(origin, "delete_forwarding", port_field(local_port),
                  [&](nlohmann::ordered_json&) { return delete_forwarding_now(local_port); });
}

operation_outcome check_status(const std::string& local_port, const change_origin& origin) {
  return recorded(origin, "check_status", port_field(local_port),
                  [&](nlohmann::ordered_json&) { return check_status_now(local_port); });
}

operation_outcome annotate_forwarding(const std::string& local_port,
                                      const std::optional<std::string>& name,
                                      const std::optional<std::string>& note,
                                      const change_origin& origin) {
  nlohmann::ordered_json fields = port_field(local_port);
  if (name) fields["name"] = *name;
  if (note) fields["note"] = *note;
  return recorded(origin, "annotate_forwarding", fields, [&](nlohmann::ordered_json& before) {
    return annotate_forwarding_now(local_port, name, note, before);
  });
}

}  // namespace service
}  // namespace portfwd
