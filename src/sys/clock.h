// Wall-clock time stamps.  (Intervals use std::chrono::steady_clock directly:
// it is monotonic and needs no wrapper.)
#pragma once

#include <string>

namespace portfwd {

// The current UTC time as yyyymmddThhmmssZ.
std::string utc_stamp();

}  // namespace portfwd
