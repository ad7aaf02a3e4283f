#include "relay/launch.h"

#include <thread>

#include "relay/instance_marker.h"
#include "relay/relay_baseline.h"
#include "relay/relay_index.h"
#include "relay/relay_rule.h"
#include "sys/child_process.h"

namespace portfwd {

launch_outcome check_launch_arguments(std::string_view protocol, std::string_view local_port,
                                      std::string_view remote_host, std::string_view remote_port) {
  if (!is_valid_protocol(protocol)) return launch_outcome::invalid_protocol;
  if (!is_valid_port_text(local_port) || !is_valid_port_text(remote_port) ||
      !is_valid_host_text(remote_host))
    return launch_outcome::not_running;
  return launch_outcome::running;
}

launch_outcome start_socat(std::string_view protocol, std::string_view local_port,
                           std::string_view remote_host, std::string_view remote_port,
                           pid_t* started_pid) {
  launch_outcome verdict = check_launch_arguments(protocol, local_port, remote_host, remote_port);
  if (verdict != launch_outcome::running) return verdict;
  auto command = build_socat_command(protocol, local_port, remote_host, remote_port);
  process_handle relay = spawn_child(*command, output_mode::inherit, {instance_marker()});
  if (started_pid) *started_pid = relay.pid();
  hand_to_reaper(std::move(relay));
  return launch_outcome::running;
}

launch_outcome launch_socat(std::string_view protocol, std::string_view local_port,
                            std::string_view remote_host, std::string_view remote_port) {
  launch_outcome verdict = check_launch_arguments(protocol, local_port, remote_host, remote_port);
  if (verdict != launch_outcome::running) return verdict;
  {
    // Another instance's relay holds the port: as taken as any.  (A second
    // UDP socat could share it by SO_REUSEADDR, so nothing is started.)
    std::vector<process_entry> listing = scan_processes();
    if (!relay_index(listing).foreign_relays_of(std::string(local_port)).empty())
      return launch_outcome::not_running;
  }
  pid_t pid = 0;
  launch_outcome started = start_socat(protocol, local_port, remote_host, remote_port, &pid);
  if (started != launch_outcome::running) return started;
  std::this_thread::sleep_for(kLaunchCheckDelay);
  if (!is_socat_running(local_port)) return launch_outcome::not_running;
  record_relay_baseline(pid);
  return launch_outcome::running;
}

}  // namespace portfwd
