// The control page: GET / reloads the forwardings from config.json (the
// restore) and renders templates/index.html, embedded in the program at build
// time, with the table through the mustache engine, which escapes every value
// it inserts.
//
// HEAD / answers the same headers without the reload, and so does a
// navigation that a browser marks as coming from another site
// (Sec-Fetch-Site cross-site or same-site): the page, without a reload.
//
// index has no catch-all: a template that cannot be rendered throws, and the
// server answers its plain 500.
#pragma once

#include <string>
#include <string_view>

#include "control/http_types.h"
#include "state/forwarding_table.h"

namespace portfwd {

extern const std::string_view page_template;

// Renders a template with the table (and the nonce that lets the page's own
// inline script and style run); throws std::runtime_error when the template
// is broken.
std::string render_page(std::string_view template_text, const forwarding_table& table,
                        const std::string& nonce = "");

http_response index(const http_request& request);

}  // namespace portfwd
