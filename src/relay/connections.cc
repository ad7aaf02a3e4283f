/*
 * Lists a forwarding's open client connections by matching the socket inodes of each relay process
 * of the port against established TCP sockets on its local port. A connection process holding
 * exactly one such socket gets its process start time as the connection's; any other connection's
 * time stays unknown.
 */
#include "relay/connections.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <unordered_map>

#include "relay/relay_family.h"
#include "sys/net_text.h"
#include "sys/process_table.h"

namespace portfwd {
namespace {

// Seconds since the epoch when the machine booted, from /proc/stat.
std::optional<double> boot_time() {
  std::string stat;
  if (!read_text_file(proc_root() + "/stat", stat)) return std::nullopt;
  size_t at = stat.find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  // Skips the 7 characters of "\nbtime " to reach the value; strtod stops at the line's end.
  return std::strtod(stat.c_str() + at + 7, nullptr);
}

}  // namespace

std::vector<client_connection> open_connections(const relay_index& index,
                                                const std::vector<socket_entry>& tcp_sockets,
                                                const std::string& port) {
  std::vector<client_connection> open;
  std::optional<std::uint16_t> local = parse_port_text(port);
  // A port text that does not parse yields no connections.
  if (!local) return open;
  // Keyed by inode for the per-process lookups; erasing on a match keeps a socket from being
  // listed twice.
  std::unordered_map<std::uint64_t, const socket_entry*> established;
  for (const socket_entry& e : tcp_sockets)
    if (e.local_port == *local && e.state == kTcpEstablished) established[e.inode] = &e;
  if (established.empty()) return open;
  std::vector<size_t> relays = index.relays_of(port);
  std::vector<size_t> children = relay_children(index, port);
  std::optional<double> booted;
  for (size_t i : relays) {
    pid_t pid = index.listing()[i].pid;
    std::vector<const socket_entry*> held;
    for (std::uint64_t inode : socket_inodes_of(pid)) {
      auto it = established.find(inode);
      if (it != established.end()) held.push_back(it->second);
    }
    // A connection process of one connection: it is as old as it.
    std::optional<double> since;
    bool child = std::find(children.begin(), children.end(), i) != children.end();
    if (child && held.size() == 1) {
      // Boot time is read at most once per call, only when first needed.
      if (!booted) booted = boot_time();
      std::optional<process_stat> st = read_process_stat(pid);
      // Booted plus start_ticks over ticks per second: booted at 1000 s, 250 ticks at 100 per
      // second gives 1002.5.
      if (booted && st)
        since = *booted + static_cast<double>(st->start_ticks) /
                              static_cast<double>(clock_ticks_per_second());
    }
    for (const socket_entry* e : held) {
      open.push_back({ipv4_text(e->remote_address) + ":" + std::to_string(e->remote_port), since});
      established.erase(e->inode);  // a socket inherited by a child counts once
    }
  }
  return open;
}

}  // namespace portfwd
