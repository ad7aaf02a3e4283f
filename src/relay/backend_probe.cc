/*
 * Turns each connect_all result, in the order it yields them, into a backend reading under the
 * shared 3-second limit.
 */
#include "relay/backend_probe.h"

namespace portfwd {

std::vector<backend_reading> probe_backends(const std::vector<connect_target>& targets) {
  std::vector<backend_reading> readings;
  for (const connect_result& r : connect_all(targets, kBackendProbeLimit)) {
    backend_reading reading;
    // A present elapsed time means connected, and the error stays empty.
    if (r.elapsed)
      reading.connect_ms = std::chrono::duration<double, std::milli>(*r.elapsed).count();
    else
      reading.error = r.error;
    readings.push_back(std::move(reading));
  }
  return readings;
}

}  // namespace portfwd
