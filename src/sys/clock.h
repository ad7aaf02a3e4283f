// Wall-clock time stamps.  (Intervals use std::chrono::steady_clock directly:
// it is monotonic and needs no wrapper.)
#pragma once

#include <time.h>

#include <string>

namespace portfwd {

// `when` in UTC, formatted by strftime's `format`.
std::string utc_text(time_t when, const char* format);

// The current UTC time as yyyymmddThhmmssZ.
std::string utc_stamp();

}  // namespace portfwd
