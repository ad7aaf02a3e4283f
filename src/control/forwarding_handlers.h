// The operations on forwardings, one handler per route.
//
// Every handler holds table_lock for its whole course, from reading its
// fields to building its reply, so operations run one at a time (including a
// launch's 0.5-second check and a termination's grace period).  Outcomes are
// replies with HTTP 200: "success" with a message and running_socats, or
// "error" with a message.  Any failure inside becomes an error reply with the
// handler's prefix (run_operation).
//
// Stop, delete and update end every process of the old relay, its connection
// processes included, so a stopped forwarding carries no more traffic and its
// port can be taken again at once.  An update checks the new arguments before
// it ends anything, and if the new relay does not come up it keeps the old
// forwarding in its place as "stopped", so no update loses a forwarding.
#pragma once

#include "control/http_types.h"

namespace portfwd {

http_response list_forwardings(const http_request& request);
http_response create_forwarding(const http_request& request);
http_response update_forwarding(const http_request& request);
http_response stop_forwarding(const http_request& request);
http_response resume_forwarding(const http_request& request);
http_response delete_forwarding(const http_request& request);
http_response check_status(const http_request& request);

}  // namespace portfwd
