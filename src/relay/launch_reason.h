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

namespace portfwd {

// For arguments the launch refused before starting anything.
std::string explain_refused_arguments(std::string_view local_port, std::string_view remote_host,
                                      std::string_view remote_port);

// For a relay that was started but is gone at the check; `exit_status` when
// it is known.  Empty when no cause can be told.
std::string explain_failed_start(std::string_view protocol, std::string_view local_port,
                                 std::string_view remote_host, std::optional<int> exit_status);

// For another instance's relay on the port.
std::string explain_foreign_holder(std::string_view local_port, const std::string& directory);

// The relay program could not be started at all (not on PATH, say): the
// launch's failure, with its reason.
struct relay_start_error : std::system_error {
  relay_start_error(const std::system_error& cause, std::string why)
      : std::system_error(cause), reason(std::move(why)) {}
  std::string reason;
};
std::string explain_start_failure(const std::system_error& cause);

}  // namespace portfwd
