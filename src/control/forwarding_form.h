// The form of a forwarding as create and update receive it.
#pragma once

#include "control/http_types.h"
#include "service/operations.h"

namespace portfwd {

// Reads local_port, remote_host, remote_port and protocol in that order,
// throwing naming the first one missing, then the optional name, note,
// bind_address, allow_from and max_connections when the form has them.
forwarding_spec read_forwarding_form(const http_request& request);

}  // namespace portfwd
