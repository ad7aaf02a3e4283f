#include "relay/probe.h"

#include <chrono>
#include <exception>
#include <vector>

#include "sys/child_process.h"

namespace portfwd {
namespace {
constexpr int kProbeLimitMs = 3000;
}

std::string check_port_status(std::string_view protocol, std::string_view host,
                              std::string_view port) {
  auto start = std::chrono::steady_clock::now();
  std::string flags;
  if (protocol == "tcp")
    flags = "-vz";
  else if (protocol == "udp")
    flags = "-uvz";
  else
    return "N/A";
  std::vector<std::string> argv{"nc", flags, "-w", "2", std::string(host), std::string(port)};
  try {
    process_handle probe = spawn_child(argv, output_mode::discard);
    if (!probe.valid()) return "N/A";
    if (!wait_for_exit(probe, kProbeLimitMs)) {
      hand_to_reaper(std::move(probe));
      return "N/A";
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    reap_if_child(probe);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    return std::to_string(ms) + "ms";
  } catch (const std::exception&) {
    return "N/A";
  }
}

}  // namespace portfwd
