#include "relay/relay_baseline.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <string>
#include <unordered_map>

namespace portfwd {
namespace {

std::mutex baselines_lock;
std::unordered_map<pid_t, io_counters> baselines;  // guarded by baselines_lock
size_t prune_at = 64;                              // guarded by baselines_lock

// Drops the entries of processes that have ended, once the map has grown.
void prune_ended() {
  if (baselines.size() < prune_at) return;
  for (auto it = baselines.begin(); it != baselines.end();) {
    if (::access((proc_root() + "/" + std::to_string(it->first)).c_str(), F_OK) != 0)
      it = baselines.erase(it);
    else
      ++it;
  }
  prune_at = std::max<size_t>(64, baselines.size() * 2);
}

}  // namespace

void record_relay_baseline(pid_t relay_pid) {
  std::optional<io_counters> now;
  try {
    now = read_io_counters(relay_pid);
  } catch (const std::exception&) {
  }
  std::lock_guard<std::mutex> lock(baselines_lock);
  if (now)
    baselines[relay_pid] = *now;
  else
    baselines.erase(relay_pid);
  prune_ended();
}

std::optional<io_counters> relay_baseline(pid_t relay_pid) {
  std::lock_guard<std::mutex> lock(baselines_lock);
  auto it = baselines.find(relay_pid);
  if (it == baselines.end()) return std::nullopt;
  return it->second;
}

void forget_relay_baseline(pid_t relay_pid) {
  std::lock_guard<std::mutex> lock(baselines_lock);
  baselines.erase(relay_pid);
}

}  // namespace portfwd
