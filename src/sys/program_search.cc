/*
 * Finds the first executable file with the given name in the directories of PATH, tried in order.
 */
#include "sys/program_search.h"

#include <unistd.h>

#include <cstdlib>

namespace portfwd {

std::optional<std::string> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  // posix_spawnp's default search path when PATH is unset.
  std::string dirs = path ? path : "/bin:/usr/bin";
  size_t start = 0;
  for (;;) {
    size_t colon = dirs.find(':', start);
    std::string dir =
        dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty entry, from "::" or a leading or trailing colon, stands for the current directory.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) return std::nullopt;
    start = colon + 1;
  }
}

}  // namespace portfwd
