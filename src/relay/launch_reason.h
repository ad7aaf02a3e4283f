// Why a relay did not come up, in the operator's words: the "reason" a
// failed create, update or resume gives beside its message.  Port below 1024
// without the right, a port some other program holds (and which), another
// portfwd instance's relay, a host that is not a host name or does not
// resolve, the relay program missing.  portfwd-relay names the cause in its
// exit status (sys/listen_exit.h); for the system's socat, whose status says
// nothing, the port is tried here once more to learn it.  Takes no lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "relay/relay_rule.h"

namespace portfwd {

// Codes, beside the listen options' (relay_rule.h): bad_protocol, bad_port,
// bad_host for refused arguments; port_in_use, permission,
// address_unavailable (a bind address the host lost), unresolvable_host,
// other_instance, relay_missing, relay_not_executable for a relay that did
// not come up; relay_ended when nothing tells why.

// For arguments the launch refused before starting anything (ports and host
// text).
failure_reason explain_refused_arguments(std::string_view local_port,
                                         std::string_view remote_host,
                                         std::string_view remote_port);

// For a relay that was started but is gone at the check; `exit_status` when
// it is known.
failure_reason explain_failed_start(std::string_view protocol, std::string_view local_port,
                                    std::string_view remote_host, std::optional<int> exit_status);

// For another instance's relay on the port.
failure_reason explain_foreign_holder(std::string_view local_port, const std::string& directory);

// The relay program could not be started at all (not on PATH, say): the
// launch's failure, with its reason.
struct relay_start_error : std::system_error {
  relay_start_error(const std::system_error& cause, failure_reason why)
      : std::system_error(cause), reason(std::move(why)) {}
  failure_reason reason;
};
failure_reason explain_start_failure(const std::system_error& cause);

}  // namespace portfwd
