/*
 * Finds the per-peer processes of UDP relays by matching socket inodes: the socket table's entries
 * whose remote end is the peer are keyed by inode, and a relay child whose descriptors hold one of
 * those inodes is queued for end_relay_processes. All peers share one process listing, one socket
 * table and one grace wait.
 */
#include "relay/udp_peers.h"

#include <algorithm>
#include <unordered_map>

#include "relay/relay_family.h"
#include "relay/relay_index.h"
#include "relay/relay_rule.h"
#include "relay/terminate.h"
#include "sys/process_table.h"
#include "sys/socket_table.h"

namespace portfwd {
namespace {

// Checks the top byte in host byte order: 0x7F000001 >> 24 is 127.
bool is_loopback(std::uint32_t address) { return (address >> 24) == 127; }

}  // namespace

std::optional<udp_source> udp_source_of(pid_t pid, const std::vector<socket_entry>& udp_table) {
  std::vector<std::uint64_t> inodes = socket_inodes_of(pid);
  // The first table entry owned by the process that has a nonzero local port wins.
  if (!inodes.empty())
    for (const socket_entry& e : udp_table)
      if (std::find(inodes.begin(), inodes.end(), e.inode) != inodes.end() && e.local_port)
        return udp_source{e.local_address, e.local_port};
  return std::nullopt;
}

size_t end_udp_peer_processes(const std::vector<udp_peer>& peers) {
  if (peers.empty()) return 0;
  std::vector<process_entry> listing = scan_processes();
  relay_index index(listing);
  std::vector<socket_entry> table = read_socket_table(socket_protocol::udp);
  std::vector<relay_process> serving_probes;
  for (const udp_peer& peer : peers) {
    std::vector<size_t> children = relay_children(index, peer.local_port);
    if (children.empty()) continue;
    std::unordered_map<std::uint64_t, const socket_entry*> by_inode;
    for (const socket_entry& e : table)
      if (e.remote_port == peer.peer_port &&
          (peer.peer_address ? e.remote_address == peer.peer_address : is_loopback(e.remote_address)))
        by_inode[e.inode] = &e;
    if (by_inode.empty()) continue;
    for (size_t i : children) {
      const process_entry& p = listing[i];
      if (!listens_on_udp(p)) continue;
      for (std::uint64_t inode : socket_inodes_of(p.pid))
        if (by_inode.count(inode)) {
          serving_probes.push_back({p.pid, peer.local_port});
          // One match is enough to queue the child once for this peer.
          break;
        }
    }
  }
  if (serving_probes.empty()) return 0;
  size_t ended = 0;
  for (end_result r : end_relay_processes(serving_probes))
    ended += r == end_result::ended || r == end_result::killed;
  return ended;
}

}  // namespace portfwd
