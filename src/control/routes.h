// The route table of the control interface.
#pragma once

#include <vector>

#include "control/http_types.h"

namespace portfwd {

// The program's version, from the build (CMake's project version).
inline constexpr const char* kProgramVersion = PORTFWD_VERSION;

std::vector<route> control_routes();

}  // namespace portfwd
