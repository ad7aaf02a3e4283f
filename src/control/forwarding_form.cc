#include "control/forwarding_form.h"

#include "control/reply.h"

namespace portfwd {

forwarding_spec read_forwarding_form(const http_request& request) {
  forwarding_spec spec;
  spec.local_port = required_field(request, "local_port");
  spec.remote_host = required_field(request, "remote_host");
  spec.remote_port = required_field(request, "remote_port");
  spec.protocol = required_field(request, "protocol");
  for (auto [name, field] : {std::pair{"name", &spec.name},
                             {"note", &spec.note},
                             {"bind_address", &spec.bind_address},
                             {"allow_from", &spec.allow_from},
                             {"max_connections", &spec.max_connections}}) {
    auto it = request.form.find(name);
    if (it != request.form.end()) *field = it->second;
  }
  return spec;
}

}  // namespace portfwd
