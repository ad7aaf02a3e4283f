/*
 * Builds the instance mark, reads marks back from process environments, and tells whether a
 * process belongs to another instance that still runs. The mark is fixed by take_instance_marker;
 * before that, each call builds it from the current directory.
 */
#include "relay/instance_marker.h"

#include <atomic>

#include "sys/directory_lock.h"
#include "sys/file_io.h"
#include "sys/process_table.h"

namespace portfwd {

namespace {

// Null until take_instance_marker stores the fixed mark; the string is never freed, so a loaded
// pointer stays valid.
std::atomic<const std::string*> taken_marker{nullptr};

}  // namespace

std::string instance_marker() {
  if (const std::string* taken = taken_marker.load()) return *taken;
  return std::string(kInstanceVariable) + "=" + current_directory();
}

void take_instance_marker() {
  if (!taken_marker.load())
    taken_marker = new std::string(std::string(kInstanceVariable) + "=" + current_directory());
}

bool instance_is_running(const std::string& directory) {
  // An empty directory, as from a process without a mark, never counts as running.
  return !directory.empty() && instance_lock_held(directory, kLegacyLockFile);
}

bool carries_instance_marker(pid_t pid, const std::string& marker) {
  for (const std::string& entry : read_process_environ(pid))
    if (entry == marker) return true;
  return false;
}

std::optional<std::string> instance_directory_of(pid_t pid) {
  const std::string prefix = std::string(kInstanceVariable) + "=";
  for (const std::string& entry : read_process_environ(pid))
    if (entry.compare(0, prefix.size(), prefix) == 0) return entry.substr(prefix.size());
  return std::nullopt;
}

bool carries_other_instance_marker(pid_t pid, const std::string& marker) {
  const std::string prefix = std::string(kInstanceVariable) + "=";
  // Only the first entry with the prefix is compared; a process without any mark is not another's.
  for (const std::string& entry : read_process_environ(pid))
    if (entry.compare(0, prefix.size(), prefix) == 0) return entry != marker;
  return false;
}

}  // namespace portfwd

namespace portfwd {

bool belongs_to_other_running_instance(pid_t pid, const std::string& marker) {
  if (!carries_other_instance_marker(pid, marker)) return false;
  return instance_is_running(instance_directory_of(pid).value_or(""));
}

}  // namespace portfwd
