// The form of a forwarding as create and update receive it.
#pragma once

#include "control/http_types.h"
#include "service/operations.h"

namespace portfwd {

// Reads local_port, remote_host, remote_port and protocol in that order;
// throws naming the first one missing.
forwarding_spec read_forwarding_form(const http_request& request);

}  // namespace portfwd
