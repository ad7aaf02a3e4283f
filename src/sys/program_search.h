// Finding a program on the executable search path, as posix_spawnp would.
#pragma once

#include <optional>
#include <string>

namespace portfwd {

// The first executable `name` in the directories of PATH; none when absent.
std::optional<std::string> find_on_path(const std::string& name);

}  // namespace portfwd
