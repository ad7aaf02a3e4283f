// Relay launch: starts a socat relay for a forwarding and checks that it came
// up.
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

#include "relay/relay_rule.h"

namespace portfwd {

enum class launch_outcome { invalid_protocol, not_running, running };

// How long a relay is given to take its listen address before it is checked.
inline constexpr std::chrono::milliseconds kLaunchCheckDelay{500};

// What launch_socat would answer without starting anything: invalid_protocol,
// not_running for ports, host or listen options it refuses (and for a target
// that is the forwarding's own listen address), and running when it would
// start a relay.
launch_outcome check_launch_arguments(std::string_view protocol, std::string_view local_port,
                                      std::string_view remote_host, std::string_view remote_port,
                                      const listen_options& options = {});

// Why check_launch_arguments answers not_running, in the operator's words.
std::string explain_refused_launch(std::string_view protocol, std::string_view local_port,
                                   std::string_view remote_host, std::string_view remote_port,
                                   const listen_options& options = {});

// Starts the relay without waiting.  Answers invalid_protocol or not_running
// when it refuses the arguments (nothing is started), running when socat was
// started (its process id in *started_pid when given).  Throws
// std::system_error when socat cannot be started at all.
launch_outcome start_socat(std::string_view protocol, std::string_view local_port,
                           std::string_view remote_host, std::string_view remote_port,
                           pid_t* started_pid = nullptr, const listen_options& options = {});

// start_socat, then the 0.5-second wait and the check that a relay of the
// port is present.  A relay that is up gets its baseline recorded.  For
// not_running, `reason` (when given) gets why, if it can be told
// (launch_reason.h); a relay that cannot be started at all throws
// relay_start_error, which carries its reason.
launch_outcome launch_socat(std::string_view protocol, std::string_view local_port,
                            std::string_view remote_host, std::string_view remote_port,
                            std::string* reason = nullptr, const listen_options& options = {});

}  // namespace portfwd
