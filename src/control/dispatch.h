// Request dispatch: the checks every request passes, then the route table.
//
// Host check (every request): the Host header must name this machine by an IP
// literal, "localhost" or one of its own names; otherwise 421.  This defeats
// DNS rebinding, where a stranger's name is made to resolve to this host.
// Requests without Host (HTTP/1.0) pass.
//
// Fetch Metadata (every route): a request that a browser marks as coming from
// another site (Sec-Fetch-Site "cross-site" or "same-site") gets 403, unless
// it is a top-level navigation to the page (GET /, Sec-Fetch-Mode "navigate",
// Sec-Fetch-Dest "document"), so no other site can restart the relays by
// loading the page as an image, or call the API.
//
// Cross-origin check (POST): besides, a POST passes only when the browser
// says it is same-origin (Sec-Fetch-Site), or its Origin (http or https) has
// the Host header's host and port, or names this machine (an --allow-host
// name, for a TLS reverse proxy that sends its own Host); otherwise 403, so
// a page on another site cannot drive the server through a visitor's
// browser.  Clients that send none of these headers (curl, scripts) pass.
//
// Login (when enabled, auth.h): every path but /login and /logout needs a
// session or the bearer password; otherwise GET / goes to the login page and
// the rest get 401.
//
// Routing: a path outside the table gets 404, a known path asked with another
// method 405; GET routes also answer HEAD.
#pragma once

#include <string>
#include <vector>

#include "control/http_types.h"

namespace portfwd {

// Looks up the machine's own names (host name, fully qualified name) in the
// background; until it is done only the host name is known.
void learn_machine_names();
// One more name the Host header may carry (for a reverse proxy's own name).
void allow_host_name(const std::string& name);
bool is_acceptable_host(const std::string& host_header);

bool is_top_level_navigation_to_page(const http_request& request);
bool is_same_origin_post(const http_request& request);

http_response dispatch_request(const std::vector<route>& routes, const http_request& request);

// X-Content-Type-Options and X-Frame-Options on every reply, and
// Cache-Control: no-store on every reply that does not set its own.
void add_security_headers(http_response& response);

}  // namespace portfwd
