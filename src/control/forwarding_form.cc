/*
 * Builds a forwarding_spec by walking the shared field descriptions. Required fields are fetched
 * with required_field and placed into fixed members by kind; optional fields present in the form
 * go into the optional map by name.
 */
#include "control/forwarding_form.h"

#include "control/reply.h"
#include "state/forwarding_fields.h"

namespace portfwd {

forwarding_spec read_forwarding_form(const http_request& request) {
  forwarding_spec spec;
  for (const field_description& f : forwarding_fields()) {
    if (!f.from_request) continue;
    if (f.required) {
      const std::string& value = required_field(request, f.member);
      switch (f.kind) {
        case field_kind::local_port:
          spec.local_port = value;
          break;
        case field_kind::host:
          spec.remote_host = value;
          break;
        case field_kind::port:
          spec.remote_port = value;
          break;
        // Every other kind of required field is taken as the protocol.
        default:
          spec.protocol = value;
          break;
      }
      continue;
    }
    auto it = request.form.find(f.member);
    if (it != request.form.end()) spec.optional[f.member] = it->second;
  }
  return spec;
}

}  // namespace portfwd
