// Time: wall-clock stamps, and the monotonic clock that the program's
// windows and pauses read (login back-off, sessions, the launch check).  That clock is
// std::chrono::steady_clock unless a test puts its own in place with
// set_monotonic_clock, as the tests' fake clock does to move time forward
// instead of sleeping.  Waits on sockets and processes keep the real clock:
// the system's own timeouts run on it.
#pragma once

#include <time.h>

#include <chrono>
#include <string>

namespace portfwd {

using monotonic_time = std::chrono::steady_clock::time_point;

// A monotonic clock: what time it is, and a pause of the calling thread.
struct monotonic_clock {
  monotonic_time (*now)();
  void (*pause)(std::chrono::steady_clock::duration how_long);
};

// Now, on the clock in place.  Safe from any thread.
monotonic_time monotonic_now();

// Pauses the calling thread for `how_long` on the clock in place (a test's
// clock may pass the time at once).
void pause_for(std::chrono::steady_clock::duration how_long);

// Puts `clock` in place of the real one (it must outlive its use); nullptr
// puts the real one back.  Meant for tests; safe from any thread.
void set_monotonic_clock(const monotonic_clock* clock);

// `when` in UTC, formatted by strftime's `format`.
std::string utc_text(time_t when, const char* format);

// The current UTC time as yyyymmddThhmmssZ.
std::string utc_stamp();

}  // namespace portfwd
