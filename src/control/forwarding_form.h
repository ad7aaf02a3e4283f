// The form of a forwarding as create and update receive it.
#pragma once

#include "control/http_types.h"
#include "service/forwarding_check.h"

namespace portfwd {

// Reads the fields a request may set, by the one description
// (state/forwarding_fields.h): the required ones (protocol, local_port,
// remote_host, remote_port), throwing naming the first one missing, and the
// optional ones the form has.
forwarding_spec read_forwarding_form(const http_request& request);

}  // namespace portfwd
