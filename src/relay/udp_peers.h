// The per-peer processes of UDP relays.  The system's socat forks one process
// per UDP peer that lives for the relay's -T seconds (600), so every latency
// probe of a UDP forwarding (nc -u from a fresh local port) would leave one
// behind.  After a probe, the process serving the probe's own source port is
// found by its socket's peer address (/proc/net/udp and the socket inodes of
// its descriptors) and ended.  portfwd-relay keeps its peers inside the
// started process, which is never ended here, so with it nothing is found.
// Takes no lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sys/socket_table.h"

namespace portfwd {

// The local address and port of the process's UDP socket, found in
// `udp_table` (one reading of the UDP socket table, shared by all asked in a
// round); none while it has no socket.
struct udp_source {
  std::uint32_t address = 0;  // host byte order; 0 while the socket is not connected
  std::uint16_t port = 0;
  bool operator==(const udp_source&) const = default;
};
std::optional<udp_source> udp_source_of(pid_t pid, const std::vector<socket_entry>& udp_table);

// A probe's peer: the relay's port, and the probe's loopback source.
struct udp_peer {
  std::string local_port;
  std::uint16_t peer_port = 0;
  std::uint32_t peer_address = 0;  // 0: any loopback address
};

// Ends, quietly, the per-peer processes of the UDP relays of each peer's
// port whose socket is connected to the peer (its address exactly, so a
// client on another loopback address at a port a probe once had is never
// taken for the probe): one process listing and one socket table for all,
// one shared grace.  The number ended.
size_t end_udp_peer_processes(const std::vector<udp_peer>& peers);

}  // namespace portfwd
