/*
 * Keeps one process-wide map from relay pid to its io_counters baseline, behind baselines_lock.
 * Recording overwrites or drops an entry and may then prune; the other calls only read or erase
 * one entry.
 */
#include "relay/relay_baseline.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <string>
#include <unordered_map>

#include "sys/never_destroyed.h"
#include "sys/thread_annotations.h"

namespace portfwd {
namespace {

mutex baselines_lock;
std::unordered_map<pid_t, io_counters>& baselines GUARDED_BY(baselines_lock) =
    never_destroyed<std::unordered_map<pid_t, io_counters>>();
size_t prune_at GUARDED_BY(baselines_lock) = 64;

// Drops the entries of processes that have ended, once the map has grown.
void prune_ended() REQUIRES(baselines_lock) {
  // Prunes only when the map reaches prune_at entries. The threshold then becomes twice the
  // surviving count, at least 64: 70 survivors put the next prune at 140.
  if (baselines.size() < prune_at) return;
  for (auto it = baselines.begin(); it != baselines.end();) {
    // A pid with no entry under proc_root() counts as ended.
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
    // The counters are read outside the lock. A read that fails or throws leaves now empty, and
    // the pid's old entry is then erased rather than kept.
    now = read_io_counters(relay_pid);
  } catch (const std::exception&) {
  }
  mutex_lock lock(baselines_lock);
  if (now)
    baselines[relay_pid] = *now;
  else
    baselines.erase(relay_pid);
  prune_ended();
}

std::optional<io_counters> relay_baseline(pid_t relay_pid) {
  mutex_lock lock(baselines_lock);
  auto it = baselines.find(relay_pid);
  if (it == baselines.end()) return std::nullopt;
  return it->second;
}

void forget_relay_baseline(pid_t relay_pid) {
  mutex_lock lock(baselines_lock);
  baselines.erase(relay_pid);
}

}  // namespace portfwd
