#include "service/refresh.h"

#include <exception>
#include <thread>

#include "relay/probe.h"
#include "relay/relay_rule.h"
#include "state/config_file.h"

namespace portfwd {

void update_status(const std::string& local_port, const std::string& protocol,
                   std::optional<std::uint64_t> generation) {
  std::string latency = check_port_status(protocol, "localhost", local_port);
  bool relay_present = is_socat_running(local_port);
  mutex_lock lock(table_lock);
  forwarding_info* info = running_socats.find(local_port);
  if (info == nullptr) return;
  if (generation && info->relay_generation != *generation) return;
  info->latency = latency;
  info->status = relay_present ? "running" : "stopped";
  save_config_to_json();
}

void start_status_refresh(const std::string& local_port, const std::string& protocol) {
  std::optional<std::uint64_t> generation;
  if (const forwarding_info* info = running_socats.find(local_port))
    generation = info->relay_generation;
  std::thread([local_port, protocol, generation] {
    try {
      update_status(local_port, protocol, generation);
    } catch (const std::exception&) {
      // A save that failed on a port that is not a decimal integer: there is
      // no caller to hand it to, and the lock is already released.
    }
  }).detach();
}

}  // namespace portfwd
