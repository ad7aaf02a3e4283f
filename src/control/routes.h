// The route table of the control interface.
#pragma once

#include <vector>

#include "control/http_types.h"

namespace portfwd {

std::vector<route> control_routes();

}  // namespace portfwd
