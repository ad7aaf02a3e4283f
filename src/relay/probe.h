// Latency probe: times one run of nc against a local port.
//
// The probe is started without a shell, its output discarded, and waited for
// at most 3 seconds on a monotonic clock.  A probe still running then is
// abandoned (left to the reaper), not killed.  Takes no lock.
#pragma once

#include <string>
#include <string_view>

namespace portfwd {

// "<n>ms" when nc ended within 3 seconds, whatever its exit status; "N/A" for
// a protocol other than "tcp"/"udp", an nc that cannot be started, or one that
// is still running after 3 seconds.
std::string check_port_status(std::string_view protocol, std::string_view host,
                              std::string_view port);

}  // namespace portfwd
