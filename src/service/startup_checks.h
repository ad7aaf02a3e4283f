// What portfwd needs from the search path, checked at start and on every
// page load: socat (every relay is started as socat) and nc (the latency
// probe).  Nothing fails without them at start; the checks only say so.
#pragma once

#include <string>
#include <vector>

namespace portfwd {

// One console line per program missing, empty when both are found:
// "启动检查: 在搜索路径中找不到 {program}，{what follows}".
std::vector<std::string> startup_problems();

}  // namespace portfwd
