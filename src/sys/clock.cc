#include "sys/clock.h"

#include <time.h>

namespace portfwd {

std::string utc_stamp() {
  time_t now = ::time(nullptr);
  tm parts{};
  ::gmtime_r(&now, &parts);
  char buf[32];
  ::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &parts);
  return buf;
}

}  // namespace portfwd
