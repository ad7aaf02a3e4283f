// Sockets as /proc shows them: the IPv4 TCP and UDP sockets of this network
// namespace (/proc/net/tcp, /proc/net/udp) with their addresses, state and
// inode, and the socket inodes a process holds (/proc/PID/fd).  Read under
// the process table's root (process_table.h), so tests can point both at a
// fixture.  Snapshots; no lock.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace portfwd {

enum class socket_protocol { tcp, udp };

// TCP states as the kernel numbers them in /proc/net/tcp.
inline constexpr int kTcpEstablished = 1;
inline constexpr int kTcpListen = 10;

struct socket_entry {
  std::uint32_t local_address = 0;  // host byte order
  std::uint16_t local_port = 0;
  std::uint32_t remote_address = 0;
  std::uint16_t remote_port = 0;
  int state = 0;
  std::uint64_t inode = 0;
  uid_t uid = 0;
};

// Every IPv4 socket of the protocol; empty when the table cannot be read.
std::vector<socket_entry> read_socket_table(socket_protocol protocol);

// The inodes of the sockets the process has open; empty when it is gone or
// its descriptors may not be read.
std::vector<std::uint64_t> socket_inodes_of(pid_t pid);

// "a.b.c.d" for an address in host byte order.
std::string ipv4_text(std::uint32_t address);

}  // namespace portfwd
