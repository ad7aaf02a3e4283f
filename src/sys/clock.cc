#include "sys/clock.h"

namespace portfwd {

std::string utc_text(time_t when, const char* format) {
  tm parts{};
  ::gmtime_r(&when, &parts);
  char buf[64];
  size_t n = ::strftime(buf, sizeof buf, format, &parts);
  return std::string(buf, n);
}

std::string utc_stamp() { return utc_text(::time(nullptr), "%Y%m%dT%H%M%SZ"); }

}  // namespace portfwd
