// The relay's command line.  Exactly two forms are accepted, the argument
// vectors portfwd starts socat with:
//
//   TCP4-LISTEN:{port},reuseaddr,fork[,bind={addr}][,range={cidr}][,max-children={n}]
//       TCP4:{host}:{port}
//   -T {seconds} UDP4-LISTEN:{port},reuseaddr,fork[,bind={addr}][,range={cidr}]
//       UDP4:{host}:{port}
//
// with ports and hosts by the program's own rules (sys/net_text.h) and the
// listen options, when present, in that order.  Anything else is refused
// with a one-line reason; nothing is guessed at.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sys/net_text.h"

namespace portfwd::relay_program {

enum class transport { tcp, udp };

struct relay_arguments {
  transport protocol = transport::tcp;
  std::uint16_t listen_port = 0;
  std::optional<in_addr> bind_address;  // bind=: listen on this address only
  std::optional<ipv4_range> allowed;    // range=: clients outside are turned away
  unsigned max_children = 0;            // max-children=: open connections at once, 0 = no cap
  std::string remote_host;
  std::uint16_t remote_port = 0;
  unsigned idle_seconds = 0;  // -T: a UDP peer silent this long is dropped
};

struct parsed_arguments {
  std::optional<relay_arguments> arguments;
  std::string error;  // why not, when refused
};

parsed_arguments parse_relay_arguments(const std::vector<std::string>& args);

}  // namespace portfwd::relay_program
