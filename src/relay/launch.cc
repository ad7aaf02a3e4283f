#include "relay/launch.h"

#include "relay/instance_marker.h"
#include "relay/launch_reason.h"
#include "relay/relay_baseline.h"
#include "relay/relay_index.h"
#include "relay/relay_rule.h"
#include "sys/child_process.h"
#include "sys/clock.h"
#include "sys/process_table.h"

#include <optional>

namespace portfwd {

target_problem find_target_problem(const relay_target& t, failure_reason* why) {
  failure_reason found;
  target_problem problem = target_problem::none;
  if (!is_valid_protocol(t.protocol)) {
    found = {"bad_protocol", "协议须为 tcp 或 udp"};
    problem = target_problem::protocol;
  } else if (!(found = listen_options_problem(t.protocol, t.options)).empty()) {
    problem = target_problem::listen_options;
  } else if (!(found = explain_refused_arguments(t.local_port, t.remote_host, t.remote_port))
                  .empty()) {
    problem = target_problem::ports_or_host;
  } else if (!(found = own_target_problem(t.local_port, t.remote_host, t.remote_port, t.options))
                  .empty()) {
    problem = target_problem::own_target;
  }
  if (why) *why = std::move(found);
  return problem;
}

launch_outcome check_relay_target(const relay_target& t, failure_reason* why) {
  switch (find_target_problem(t, why)) {
    case target_problem::none:
      return launch_outcome::running;
    case target_problem::protocol:
      return launch_outcome::invalid_protocol;
    default:
      return launch_outcome::not_running;
  }
}

namespace {

// The relay for `t`, carrying the instance mark.  Throws relay_start_error
// when it cannot be started.
process_handle spawn_relay(const relay_target& t) {
  auto command =
      build_socat_command(t.protocol, t.local_port, t.remote_host, t.remote_port, t.options);
  try {
    return spawn_child(*command, output_mode::inherit, {instance_marker()});
  } catch (const std::system_error& e) {
    throw relay_start_error(e, explain_start_failure(e));
  }
}

}  // namespace

void start_relay(const relay_target& t, pid_t* started) {
  process_handle relay = spawn_relay(t);
  if (started) *started = relay.pid();
  hand_to_reaper(std::move(relay));
}

launch_outcome launch_relay(const relay_target& t, failure_reason* why) {
  {
    // Another instance's relay holds the port: as taken as any.  (A second
    // UDP socat could share it by SO_REUSEADDR, so nothing is started.)
    std::vector<process_entry> listing = scan_processes();
    relay_index index(listing);
    std::vector<size_t> foreign = index.foreign_relays_of(t.local_port);
    if (!foreign.empty()) {
      if (why)
        *why = explain_foreign_holder(
            t.local_port, instance_directory_of(listing[foreign.front()].pid).value_or("?"));
      return launch_outcome::not_running;
    }
  }
  process_handle relay = spawn_relay(t);
  pid_t pid = relay.pid();
  pause_for(kLaunchCheckDelay);
  if (!is_socat_running(t.local_port)) {
    // The relay ended (or some other relay's check went first): its exit
    // status, if it ended, names the cause.
    std::optional<int> status = reap_exit_status(relay);
    hand_to_reaper(std::move(relay));
    if (why) *why = explain_failed_start(t.protocol, t.local_port, t.remote_host, status);
    return launch_outcome::not_running;
  }
  hand_to_reaper(std::move(relay));
  record_relay_baseline(pid);
  return launch_outcome::running;
}

std::vector<launch_result> launch_relays(const std::vector<relay_target>& targets) {
  std::vector<launch_result> results(targets.size());
  std::vector<std::optional<process_handle>> relays(targets.size());
  {
    std::vector<process_entry> listing = scan_processes();
    relay_index index(listing);
    for (size_t k = 0; k < targets.size(); ++k) {
      const relay_target& t = targets[k];
      std::vector<size_t> foreign = index.foreign_relays_of(t.local_port);
      if (!foreign.empty()) {
        results[k].why = explain_foreign_holder(
            t.local_port, instance_directory_of(listing[foreign.front()].pid).value_or("?"));
        continue;
      }
      try {
        relays[k] = spawn_relay(t);
      } catch (const relay_start_error& e) {
        results[k].why = e.reason;
      }
    }
  }
  bool any = false;
  for (const auto& r : relays) any |= r.has_value();
  if (!any) return results;
  pause_for(kLaunchCheckDelay);
  std::vector<process_entry> listing = scan_processes();
  relay_index index(listing);
  for (size_t k = 0; k < targets.size(); ++k) {
    if (!relays[k]) continue;
    const relay_target& t = targets[k];
    pid_t pid = relays[k]->pid();
    if (index.has_relay(t.local_port)) {
      hand_to_reaper(std::move(*relays[k]));
      record_relay_baseline(pid);
      results[k].outcome = launch_outcome::running;
    } else {
      std::optional<int> status = reap_exit_status(*relays[k]);
      hand_to_reaper(std::move(*relays[k]));
      results[k].why = explain_failed_start(t.protocol, t.local_port, t.remote_host, status);
    }
  }
  return results;
}

launch_outcome launch_socat(std::string_view protocol, std::string_view local_port,
                            std::string_view remote_host, std::string_view remote_port,
                            failure_reason* why, const listen_options& options) {
  relay_target t{std::string(protocol), std::string(local_port), std::string(remote_host),
                 std::string(remote_port), options};
  launch_outcome verdict = check_relay_target(t, why);
  if (verdict != launch_outcome::running) return verdict;
  return launch_relay(t, why);
}

}  // namespace portfwd
