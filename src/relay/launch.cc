#include "relay/launch.h"

#include <thread>

#include "relay/child_process.h"
#include "relay/relay_rule.h"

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
                           std::string_view remote_host, std::string_view remote_port) {
  launch_outcome verdict = check_launch_arguments(protocol, local_port, remote_host, remote_port);
  if (verdict != launch_outcome::running) return verdict;
  auto command = build_socat_command(protocol, local_port, remote_host, remote_port);
  hand_to_reaper(spawn_child(*command, output_mode::inherit));
  return launch_outcome::running;
}

launch_outcome launch_socat(std::string_view protocol, std::string_view local_port,
                            std::string_view remote_host, std::string_view remote_port) {
  launch_outcome started = start_socat(protocol, local_port, remote_host, remote_port);
  if (started != launch_outcome::running) return started;
  std::this_thread::sleep_for(kLaunchCheckDelay);
  return is_socat_running(local_port) ? launch_outcome::running : launch_outcome::not_running;
}

}  // namespace portfwd
