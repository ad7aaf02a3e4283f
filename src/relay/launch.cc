#include "relay/launch.h"

#include <thread>

#include "relay/instance_marker.h"
#include "relay/launch_reason.h"
#include "relay/relay_baseline.h"
#include "relay/relay_index.h"
#include "relay/relay_rule.h"
#include "sys/child_process.h"

namespace portfwd {

std::string explain_refused_launch(std::string_view protocol, std::string_view local_port,
                                   std::string_view remote_host, std::string_view remote_port,
                                   const listen_options& options) {
  std::string why = explain_refused_arguments(local_port, remote_host, remote_port);
  if (why.empty()) why = listen_options_problem(protocol, options);
  if (why.empty()) why = own_target_problem(local_port, remote_host, remote_port, options);
  return why;
}

launch_outcome check_launch_arguments(std::string_view protocol, std::string_view local_port,
                                      std::string_view remote_host, std::string_view remote_port,
                                      const listen_options& options) {
  if (!is_valid_protocol(protocol)) return launch_outcome::invalid_protocol;
  if (!is_valid_port_text(local_port) || !is_valid_port_text(remote_port) ||
      !is_valid_host_text(remote_host) || !listen_options_problem(protocol, options).empty() ||
      !own_target_problem(local_port, remote_host, remote_port, options).empty())
    return launch_outcome::not_running;
  return launch_outcome::running;
}

launch_outcome start_socat(std::string_view protocol, std::string_view local_port,
                           std::string_view remote_host, std::string_view remote_port,
                           pid_t* started_pid, const listen_options& options) {
  launch_outcome verdict =
      check_launch_arguments(protocol, local_port, remote_host, remote_port, options);
  if (verdict != launch_outcome::running) return verdict;
  auto command = build_socat_command(protocol, local_port, remote_host, remote_port, options);
  process_handle relay = spawn_child(*command, output_mode::inherit, {instance_marker()});
  if (started_pid) *started_pid = relay.pid();
  hand_to_reaper(std::move(relay));
  return launch_outcome::running;
}

launch_outcome launch_socat(std::string_view protocol, std::string_view local_port,
                            std::string_view remote_host, std::string_view remote_port,
                            std::string* reason, const listen_options& options) {
  launch_outcome verdict =
      check_launch_arguments(protocol, local_port, remote_host, remote_port, options);
  if (verdict == launch_outcome::not_running && reason)
    *reason = explain_refused_launch(protocol, local_port, remote_host, remote_port, options);
  if (verdict != launch_outcome::running) return verdict;
  {
    // Another instance's relay holds the port: as taken as any.  (A second
    // UDP socat could share it by SO_REUSEADDR, so nothing is started.)
    std::vector<process_entry> listing = scan_processes();
    relay_index index(listing);
    std::vector<size_t> foreign = index.foreign_relays_of(std::string(local_port));
    if (!foreign.empty()) {
      if (reason)
        *reason = explain_foreign_holder(
            local_port, instance_directory_of(listing[foreign.front()].pid).value_or("?"));
      return launch_outcome::not_running;
    }
  }
  auto command = build_socat_command(protocol, local_port, remote_host, remote_port, options);
  process_handle relay;
  try {
    relay = spawn_child(*command, output_mode::inherit, {instance_marker()});
  } catch (const std::system_error& e) {
    throw relay_start_error(e, explain_start_failure(e));
  }
  pid_t pid = relay.pid();
  std::this_thread::sleep_for(kLaunchCheckDelay);
  if (!is_socat_running(local_port)) {
    // The relay ended (or some other relay's check went first): its exit
    // status, if it ended, names the cause.
    std::optional<int> status = reap_exit_status(relay);
    hand_to_reaper(std::move(relay));
    if (reason) *reason = explain_failed_start(protocol, local_port, remote_host, status);
    return launch_outcome::not_running;
  }
  hand_to_reaper(std::move(relay));
  record_relay_baseline(pid);
  return launch_outcome::running;
}

}  // namespace portfwd
