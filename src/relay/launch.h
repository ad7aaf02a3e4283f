// Relay launch: starts a socat relay for a forwarding and checks that it came
// up.
//
// A relay's arguments are checked once (check_relay_target), and what was
// checked is what is started (start_relay, launch_relay): nothing downstream
// checks them again.  launch_socat is the two together.
//
// A launch keeps no handle to the relay: the relay is handed to the reaper and
// found again through the process table.  Every relay carries the instance
// mark (instance_marker.h).  Takes no lock; callers that change
// the forwarding table hold table_lock around it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "relay/relay_rule.h"

namespace portfwd {

enum class launch_outcome { invalid_protocol, not_running, running };

// How long a relay is given to take its listen address before it is checked.
inline constexpr std::chrono::milliseconds kLaunchCheckDelay{500};

// A forwarding's relay: its protocol, ports, remote host and listen options.
struct relay_target {
  std::string protocol;
  std::string local_port;
  std::string remote_host;
  std::string remote_port;
  listen_options options;
};

// Which part of a target the relay rule refuses, first found in this order;
// `why` (when given) says why.
enum class target_problem { none, protocol, listen_options, ports_or_host, own_target };
target_problem find_target_problem(const relay_target& target, failure_reason* why = nullptr);

// What launching the target would answer, starting nothing: invalid_protocol
// for a protocol other than "tcp"/"udp"; not_running for ports or a host the
// relay rule refuses, listen options it cannot use, or a target that is the
// forwarding's own listen address (`why` says which, when given); running
// when it would start a relay.
launch_outcome check_relay_target(const relay_target& target, failure_reason* why = nullptr);

// Starts the relay of a checked target without waiting; its process id in
// *started when given.  Throws relay_start_error (launch_reason.h) when the
// relay program cannot be started at all.
void start_relay(const relay_target& target, pid_t* started = nullptr);

// For relays from start_relay (the reaper has them): waits until each, by
// its PID, listens on (TCP) or holds (UDP) its port or has ended, at most
// until 5 s after `started` (the earliest start among them).  What
// launch_relay does after its wait, for callers that make their own.
void wait_until_relays_settled(const std::vector<pid_t>& pids,
                               const std::vector<relay_target>& targets,
                               std::chrono::steady_clock::time_point started);

// start_relay, then the 0.5-second wait and the check that a relay of the
// port is present (not_running when another instance's relay holds the
// port, nothing being started then).  A relay still alive after the wait
// that does not yet listen on (TCP) or hold (UDP) its port is watched for up
// to 5 s from its start, until it holds the port or ends: on a loaded machine
// a relay that will fail on a taken port is then not_running, and one slow
// to start is running.  A relay that is up gets its baseline
// recorded.  For not_running, `why` (when given) gets the cause, if it can
// be told (launch_reason.h).
launch_outcome launch_relay(const relay_target& target, failure_reason* why = nullptr);

// launch_relay for many checked targets of distinct ports at once: every
// relay is started, then one 0.5-second wait and one process listing check
// them all, so a thousand launches take about as long as one.  Answers in
// the targets' order; a relay that could not be started at all is
// not_running with its reason (nothing thrown).
struct launch_result {
  launch_outcome outcome = launch_outcome::not_running;
  failure_reason why;
};
std::vector<launch_result> launch_relays(const std::vector<relay_target>& targets);

// check_relay_target, then launch_relay: launch_socat of the relay tool.
launch_outcome launch_socat(std::string_view protocol, std::string_view local_port,
                            std::string_view remote_host, std::string_view remote_port,
                            failure_reason* why = nullptr, const listen_options& options = {});

}  // namespace portfwd
