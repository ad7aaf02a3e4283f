#include "relay/instance_marker.h"

#include "sys/file_io.h"
#include "sys/process_table.h"

namespace portfwd {

std::string instance_marker() { return std::string(kInstanceVariable) + "=" + current_directory(); }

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
  for (const std::string& entry : read_process_environ(pid))
    if (entry.compare(0, prefix.size(), prefix) == 0) return entry != marker;
  return false;
}

}  // namespace portfwd
