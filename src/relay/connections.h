// The open client connections of a TCP forwarding: the sockets of its relay
// processes (/proc/PID/fd) that /proc/net/tcp shows established on the
// forwarding's local port.  With the system's socat each connection has a
// process of its own, whose start time says since when; portfwd-relay's
// worker holds many, and then the time is not known.  Takes no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "relay/relay_index.h"
#include "sys/socket_table.h"

namespace portfwd {

struct client_connection {
  std::string client;  // "a.b.c.d:port"
  // Seconds since the Unix epoch the connection is open since, when known.
  std::optional<double> since;
};

// `tcp_sockets` is one reading of read_socket_table(socket_protocol::tcp),
// shared by the lookups of one snapshot.
std::vector<client_connection> open_connections(const relay_index& index,
                                                const std::vector<socket_entry>& tcp_sockets,
                                                const std::string& port);

}  // namespace portfwd
