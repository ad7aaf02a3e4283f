// Backend probe: whether a forwarding's remote side accepts TCP connections,
// measured by the program itself (the latency probe only measures the local
// accept).  A connect with a 3-second limit, closed at once; many targets are
// probed together.  Takes no lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sys/tcp_connect.h"

namespace portfwd {

inline constexpr std::chrono::milliseconds kBackendProbeLimit{3000};

struct backend_reading {
  std::optional<double> connect_ms;  // when the connection was made
  std::string error;                 // why not, otherwise
};

std::vector<backend_reading> probe_backends(const std::vector<connect_target>& targets);

}  // namespace portfwd
