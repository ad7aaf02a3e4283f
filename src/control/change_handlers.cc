// Changing existing forwardings: update, stop, resume, delete, check.
#include <exception>
#include <mutex>

#include "control/forwarding_form.h"
#include "control/forwarding_handlers.h"
#include "control/reply.h"
#include "relay/launch.h"
#include "relay/refresh.h"
#include "relay/relay_rule.h"
#include "relay/terminate.h"
#include "state/config_file.h"
#include "state/forwarding_table.h"

namespace portfwd {
namespace {

http_response table_reply(const std::string& message) {
  return success_reply(message, table_to_json(running_socats));
}

// Puts the forwarding an update had removed back where it was, stopped.
void keep_old_forwarding(const std::string& key, size_t position, forwarding_info old) {
  old.status = "stopped";
  old.latency = "N/A";
  old.relay_generation = forwarding_info::next_relay_generation();
  running_socats.erase(key);
  running_socats.insert_at(position, key, std::move(old));
  save_config_to_json();
}

}  // namespace

// Order matters here: port conflicts and launch arguments are checked before anything is torn
// down, so a refused update leaves the old relay serving. Only after that are the old relays
// killed and the record removed, then the new relay is launched. If the launch fails or throws,
// the old record is put back as stopped at its old position, because its relay is already gone.
http_response update_forwarding(const http_request& request) {
  return run_operation("更新转发失败: ", [&] {
    std::lock_guard<std::mutex> lock(table_lock);
    const std::string& original = required_field(request, "local_port_original");
    forwarding_form form = read_forwarding_form(request);
    const std::string& local_port = form.local_port;
    // The port is checked only when it changes, so an update that keeps the same port does not
    // trip over its own running relay.
    if (local_port != original && is_port_in_use(local_port))
      return error_reply("端口 " + local_port + " 已经被占用");
    const forwarding_info* current = running_socats.find(original);
    if (current == nullptr) return error_reply("端口 " + original + " 未找到转发规则");
    // Refused arguments change nothing: the old relay keeps serving.
    switch (check_launch_arguments(form.protocol, local_port, form.remote_host, form.remote_port)) {
      case launch_outcome::invalid_protocol:
        return error_reply("无效的协议类型");
      case launch_outcome::not_running:
        return error_reply("更新转发失败: " + local_port);
      case launch_outcome::running:
        break;
    }
    // The record is copied and its position read before the erase below: `current` points into the
    // table, and the position lets a failed update put the row back where it was.
    forwarding_info old = *current;
    size_t position = *running_socats.position(original);
    // The old relays are killed before the launch, so that with an unchanged port the new relay
    // can bind the port the old one held.
    terminate_all_relays_of_port(original);
    running_socats.erase(original);
    launch_outcome outcome;
    try {
      outcome = launch_socat(form.protocol, local_port, form.remote_host, form.remote_port);
    } catch (...) {
      // The stopped old record is restored before rethrowing, so the table and the saved config
      // never lose the forwarding even when run_operation turns the exception into an error reply.
      keep_old_forwarding(original, position, old);
      throw;
    }
    if (outcome != launch_outcome::running) {
      keep_old_forwarding(original, position, old);
      return error_reply("更新转发失败: " + local_port);
    }
    // The record goes under the new port and carries over the old traffic totals, so the counters
    // survive a change of port or target.
    running_socats.assign(local_port,
                          new_running_record(form, old.traffic_in_total, old.traffic_out_total));
    start_status_refresh(local_port, form.protocol);
    save_config_to_json();
    return table_reply("成功更新端口转发: " + original + " -> " + local_port);
  });
}

http_response stop_forwarding(const http_request& request) {
  return run_operation("停止转发失败: ", [&] {
    std::lock_guard<std::mutex> lock(table_lock);
    const std::string& local_port = required_field(request, "local_port");
    if (!running_socats.contains(local_port))
      return error_reply("端口 " + local_port + " 没有运行转发");
    // Stop keeps the record, unlike delete, so resume can relaunch it from its stored protocol,
    // host and port; the config is saved with status "stopped".
    terminate_all_relays_of_port(local_port);
    forwarding_info* info = running_socats.find(local_port);
    info->status = "stopped";
    info->latency = "N/A";
    info->relay_generation = forwarding_info::next_relay_generation();
    save_config_to_json();
    return table_reply("成功停止端口转发: " + local_port);
  });
}

http_response resume_forwarding(const http_request& request) {
  return run_operation("恢复转发失败: ", [&] {
    std::lock_guard<std::mutex> lock(table_lock);
    const std::string& local_port = required_field(request, "local_port");
    forwarding_info* info = running_socats.find(local_port);
    if (info == nullptr) return error_reply("端口 " + local_port + " 没有配置信息");
    // Only a stopped forwarding may be resumed; resuming a running one would launch a second relay
    // on its port.
    if (info->status != "stopped") return error_reply("端口 " + local_port + " 不是停止状态");
    std::string protocol = info->protocol;
    // On a failed launch the status stays "stopped" and nothing is saved, so the user can simply
    // try the resume again.
    switch (launch_socat(protocol, local_port, info->remote_host, info->remote_port)) {
      case launch_outcome::invalid_protocol:
        return error_reply("无效的协议类型");
      case launch_outcome::not_running:
        return error_reply("恢复转发失败: " + local_port);
      case launch_outcome::running:
        break;
    }
    // "Checking..." stands until start_status_refresh reports a latency.
    info->status = "running";
    info->latency = "Checking...";
    info->relay_generation = forwarding_info::next_relay_generation();
    start_status_refresh(local_port, protocol);
    save_config_to_json();
    return table_reply("成功恢复端口转发: " + local_port);
  });
}

http_response delete_forwarding(const http_request& request) {
  return run_operation("删除转发失败: ", [&] {
    std::lock_guard<std::mutex> lock(table_lock);
    const std::string& local_port = required_field(request, "local_port");
    if (!running_socats.contains(local_port))
      return error_reply("端口 " + local_port + " 没有运行转发");
    terminate_all_relays_of_port(local_port);
    running_socats.erase(local_port);
    save_config_to_json();
    return table_reply("成功删除端口转发: " + local_port);
  });
}

// Starts a refresh and answers at once with the current table; the latency arrives later, and
// nothing is saved because only the transient latency changes.
http_response check_status(const http_request& request) {
  return run_operation("状态检查失败: ", [&] {
    std::lock_guard<std::mutex> lock(table_lock);
    const std::string& local_port = required_field(request, "local_port");
    forwarding_info* info = running_socats.find(local_port);
    if (info == nullptr) return error_reply("端口 " + local_port + " 没有运行转发");
    info->latency = "Checking...";
    start_status_refresh(local_port, info->protocol);
    return table_reply("检测已开始，结果稍后更新");
  });
}

}  // namespace portfwd
