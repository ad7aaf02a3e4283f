#include "control/forwarding_form.h"

#include "control/reply.h"

namespace portfwd {

forwarding_form read_forwarding_form(const http_request& request) {
  forwarding_form form;
  form.local_port = required_field(request, "local_port");
  form.remote_host = required_field(request, "remote_host");
  form.remote_port = required_field(request, "remote_port");
  form.protocol = required_field(request, "protocol");
  return form;
}

forwarding_info new_running_record(const forwarding_form& form, std::uint64_t traffic_in,
                                   std::uint64_t traffic_out) {
  forwarding_info info;
  info.protocol = form.protocol;
  info.remote_host = form.remote_host;
  info.remote_port = form.remote_port;
  info.status = "running";
  info.latency = "Checking...";
  info.traffic_in_total = traffic_in;
  info.traffic_out_total = traffic_out;
  return info;
}

}  // namespace portfwd
