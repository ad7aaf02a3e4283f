/*
 * Measures how long one nc run against a host and port takes, timed from before the command is
 * built until the child is seen to exit. It reports "N/A" when the protocol has no probe, the
 * child cannot be started, the wait times out or anything throws.
 */
#include "relay/probe.h"

#include <exception>

#include "sys/child_process.h"

namespace portfwd {

std::optional<std::vector<std::string>> build_probe_command(std::string_view protocol,
                                                            std::string_view host,
                                                            std::string_view port) {
  std::string flags;
  if (protocol == "tcp")
    flags = "-vz";
  else if (protocol == "udp")
    flags = "-uvz";
  else
    return std::nullopt;
  return std::vector<std::string>{"nc", flags, "-w", "2", std::string(host), std::string(port)};
}

std::string latency_text(std::chrono::steady_clock::duration elapsed) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return std::to_string(ms < 0 ? 0 : ms) + "ms";
}

std::string check_port_status(std::string_view protocol, std::string_view host,
                              std::string_view port) {
  auto start = std::chrono::steady_clock::now();
  auto argv = build_probe_command(protocol, host, port);
  if (!argv) return "N/A";
  try {
    process_handle probe = spawn_child(*argv, output_mode::discard);
    if (!probe.valid()) return "N/A";
    // The limit is passed in whole milliseconds. A probe still running is handed to the reaper
    // instead of being killed, and the call returns at once.
    if (!wait_for_exit(probe, static_cast<int>(kProbeLimit.count()))) {
      hand_to_reaper(std::move(probe));
      return "N/A";
    }
    // Elapsed time is taken before reaping, so the reap does not count toward the latency.
    auto elapsed = std::chrono::steady_clock::now() - start;
    reap_if_child(probe);
    return latency_text(elapsed);
  } catch (const std::exception&) {
    return "N/A";
  }
}

}  // namespace portfwd
