#include "control/forwarding_form.h"

#include "control/reply.h"

namespace portfwd {

forwarding_spec read_forwarding_form(const http_request& request) {
  forwarding_spec spec;
  spec.local_port = required_field(request, "local_port");
  spec.remote_host = required_field(request, "remote_host");
  spec.remote_port = required_field(request, "remote_port");
  spec.protocol = required_field(request, "protocol");
  return spec;
}

}  // namespace portfwd
