// The form of a forwarding as create and update receive it, and the record a
// newly launched relay gets.
#pragma once

#include <string>

#include "control/http_types.h"
#include "state/forwarding_table.h"

namespace portfwd {

struct forwarding_form {
  std::string local_port;
  std::string remote_host;
  std::string remote_port;
  std::string protocol;
};

// Reads local_port, remote_host, remote_port and protocol in that order;
// throws naming the first one missing.
forwarding_form read_forwarding_form(const http_request& request);

// status "running", latency "Checking...", the given totals, no last readings.
forwarding_info new_running_record(const forwarding_form& form, std::uint64_t traffic_in = 0,
                                   std::uint64_t traffic_out = 0);

}  // namespace portfwd
