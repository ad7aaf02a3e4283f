// The control page: GET / reloads the forwardings from config.json (the
// restore; not while changes wait to be written, service/restore.h) and
// renders web/index.html, embedded in the program at build time
// (static_files.h), with the table through the mustache engine, which
// escapes every value it inserts.  The page's stylesheet and scripts come
// from /static/, which the Content-Security-Policy allows as 'self'; the
// page has no inline script or style.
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
#include <vector>

#include "control/http_types.h"
#include "state/forwarding_table.h"

namespace portfwd {

extern const std::string_view page_template;

// What the page shows beside the table: programs missing from the search
// path, and the last load failure of config.json.
struct page_inputs {
  std::vector<std::string> startup_problems;
  std::string load_failure;
  // Why the page load did not reload config.json (its save failed), when so.
  std::string reload_skipped;
};

// The page's data for its script, one JSON document in the template: the
// description of a forwarding's fields (state/forwarding_fields.h), the
// table as /list_forwardings gives it, and the table order.
std::string page_data(const forwarding_table& table);

// Renders a template with the table; throws std::runtime_error when the
// template is broken.
std::string render_page(std::string_view template_text, const forwarding_table& table,
                        const page_inputs& extra = {});

http_response index(const http_request& request);

}  // namespace portfwd
