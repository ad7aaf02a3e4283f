// Who holds a local port: the process with a socket listening on it (TCP) or
// bound to it (UDP), found from /proc/net/{tcp,udp} and the socket inodes of
// every process's descriptors.  For saying why a relay could not take its
// port; a full walk of /proc, so only on that failure path.  Takes no lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "sys/socket_table.h"

namespace portfwd {

struct port_holder {
  bool found = false;   // a socket holds the port
  pid_t pid = 0;        // its process, when one could be read
  std::string program;  // that process's name (its comm)
  std::string command_line;
};

port_holder find_port_holder(socket_protocol protocol, std::uint16_t port);

}  // namespace portfwd
