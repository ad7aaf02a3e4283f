#include "relay/launch.h"

#include "relay/instance_marker.h"
#include "relay/launch_reason.h"
#include "relay/relay_baseline.h"
#include "relay/relay_index.h"
#include "relay/relay_rule.h"
#include "sys/child_process.h"
#include "sys/clock.h"
#include "sys/net_text.h"
#include "sys/process_table.h"
#include "sys/socket_table.h"

#include <optional>
#include <set>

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

// After the launch check's wait, a relay that is alive but does not yet
// hold its port (a loaded machine can take longer than the wait to start
// it) is given until this long after its start to take the port or end: so
// a relay about to fail on a taken port is not answered as running, nor a
// slow one as failed.  Past it, alive counts as running, as the wait alone
// would have said.
constexpr auto kLaunchSettleLimit = std::chrono::seconds(5);
constexpr auto kSettleStep = std::chrono::milliseconds(50);

// The inodes of the sockets that listen on (TCP) or are bound to (UDP) the
// port, from one reading of the socket tables.
struct bound_sockets {
  std::set<std::uint64_t> tcp, udp;
  static bound_sockets read_now(const std::vector<const relay_target*>& targets) {
    std::set<std::uint16_t> tcp_ports, udp_ports;
    for (const relay_target* t : targets)
      if (std::optional<std::uint16_t> p = parse_port_text(t->local_port))
        (t->protocol == "udp" ? udp_ports : tcp_ports).insert(*p);
    bound_sockets b;
    if (!tcp_ports.empty())
      for (const socket_entry& e : read_socket_table(socket_protocol::tcp))
        if (e.state == kTcpListen && tcp_ports.count(e.local_port)) b.tcp.insert(e.inode);
    if (!udp_ports.empty())
      for (const socket_entry& e : read_socket_table(socket_protocol::udp))
        if (udp_ports.count(e.local_port)) b.udp.insert(e.inode);
    return b;
  }
  bool held_by(pid_t pid, const relay_target& t) const {
    if (!parse_port_text(t.local_port)) return true;  // nothing to look for
    const std::set<std::uint64_t>& of = t.protocol == "udp" ? udp : tcp;
    for (std::uint64_t inode : socket_inodes_of(pid))
      if (of.count(inode)) return true;
    return false;
  }
};

// Waits until each relay (by PID) holds its port or has ended, or the
// deadline passes.  `ended_now` says which have ended.
template <class Ended>
void settle(const std::vector<pid_t>& pids, const std::vector<const relay_target*>& targets,
            std::chrono::steady_clock::time_point deadline, Ended ended_now) {
  if (pids.empty()) return;
  std::vector<bool> settled(pids.size(), false);
  for (;;) {
    std::vector<bool> ended = ended_now();
    bound_sockets bound = bound_sockets::read_now(targets);
    bool all = true;
    for (size_t k = 0; k < pids.size(); ++k) {
      if (!settled[k]) settled[k] = ended[k] || bound.held_by(pids[k], *targets[k]);
      all = all && settled[k];
    }
    if (all || monotonic_now() >= deadline) return;
    pause_for(kSettleStep);
  }
}

// The same for relays this call still holds, just after the launch wait.
void wait_until_settled(const std::vector<const process_handle*>& relays,
                        const std::vector<const relay_target*>& targets) {
  std::vector<pid_t> pids;
  for (const process_handle* r : relays) pids.push_back(r->pid());
  settle(pids, targets, monotonic_now() + (kLaunchSettleLimit - kLaunchCheckDelay),
         [&] { return wait_for_exits(relays, std::chrono::steady_clock::now()); });
}

}  // namespace

void wait_until_relays_settled(const std::vector<pid_t>& pids,
                               const std::vector<relay_target>& targets,
                               std::chrono::steady_clock::time_point started) {
  std::vector<const relay_target*> of;
  for (const relay_target& t : targets) of.push_back(&t);
  settle(pids, of, started + kLaunchSettleLimit, [&] {
    std::vector<bool> ended;
    for (pid_t pid : pids) {
      std::optional<process_stat> st = read_process_stat(pid);
      ended.push_back(!st || st->state == 'Z' || st->state == 'X');
    }
    return ended;
  });
}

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
  wait_until_settled({&relay}, {&t});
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
  {
    std::vector<const process_handle*> started;
    std::vector<const relay_target*> of;
    for (size_t k = 0; k < targets.size(); ++k)
      if (relays[k]) {
        started.push_back(&*relays[k]);
        of.push_back(&targets[k]);
      }
    wait_until_settled(started, of);
  }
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
