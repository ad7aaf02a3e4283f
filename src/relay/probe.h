// Latency probe: times one run of nc against a local port.
//
// The probe is started without a shell, its output discarded, and waited for
// at most 3 seconds on a monotonic clock.  A probe still running then is
// abandoned (left to the reaper), not killed.  Takes no lock.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace portfwd {

inline constexpr std::chrono::milliseconds kProbeLimit{3000};

// nc -vz -w 2 host port (tcp) or nc -uvz -w 2 host port (udp); none for any
// other protocol.
std::optional<std::vector<std::string>> build_probe_command(std::string_view protocol,
                                                            std::string_view host,
                                                            std::string_view port);

// "<n>ms", n the whole milliseconds of the interval, truncated.
std::string latency_text(std::chrono::steady_clock::duration elapsed);

// "<n>ms" when nc ended within 3 seconds, whatever its exit status; "N/A" for
// a protocol other than "tcp"/"udp", an nc that cannot be started, or one that
// is still running after 3 seconds.  Runs in the calling thread.
std::string check_port_status(std::string_view protocol, std::string_view host,
                              std::string_view port);

}  // namespace portfwd
