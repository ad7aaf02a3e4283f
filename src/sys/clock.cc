/*
 * Routes monotonic time and pauses through an atomic pointer to a clock table, the real
 * steady_clock one by default, and formats wall-clock times in UTC.
 */
#include "sys/clock.h"

#include <atomic>
#include <thread>

namespace portfwd {

namespace {
monotonic_time real_now() { return std::chrono::steady_clock::now(); }
void real_pause(std::chrono::steady_clock::duration how_long) {
  std::this_thread::sleep_for(how_long);
}
const monotonic_clock kRealClock{real_now, real_pause};
std::atomic<const monotonic_clock*> clock_in_place{&kRealClock};
}  // namespace

monotonic_time monotonic_now() { return clock_in_place.load(std::memory_order_acquire)->now(); }

void pause_for(std::chrono::steady_clock::duration how_long) {
  clock_in_place.load(std::memory_order_acquire)->pause(how_long);
}

void set_monotonic_clock(const monotonic_clock* clock) {
  clock_in_place.store(clock ? clock : &kRealClock, std::memory_order_release);
}

std::string utc_text(time_t when, const char* format) {
  tm parts{};
  ::gmtime_r(&when, &parts);
  char buf[64];
  // strftime answers 0 when the text would not fit in 64 bytes, giving an empty string;
  // utc_stamp's 16 characters fit.
  size_t n = ::strftime(buf, sizeof buf, format, &parts);
  return std::string(buf, n);
}

std::string utc_stamp() { return utc_text(::time(nullptr), "%Y%m%dT%H%M%SZ"); }

}  // namespace portfwd
