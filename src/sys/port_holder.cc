/*
 * Names the process behind a local port: it gathers the inodes of the matching sockets from the
 * kernel's socket table, then walks processes in ascending pid order and stops at the first one
 * whose descriptors hold any of those inodes.
 */
#include "sys/port_holder.h"

#include <dirent.h>

#include <cstdlib>
#include <unordered_set>

#include "sys/process_table.h"

namespace portfwd {

port_holder find_port_holder(socket_protocol protocol, std::uint16_t port) {
  port_holder holder;
  std::unordered_set<std::uint64_t> inodes;
  for (const socket_entry& e : read_socket_table(protocol)) {
    if (e.local_port != port) continue;
    if (protocol == socket_protocol::tcp && e.state != kTcpListen) continue;
    if (protocol == socket_protocol::udp && e.remote_port != 0) continue;  // a peer's socket
    inodes.insert(e.inode);
  }
  if (inodes.empty()) return holder;
  // Set before the process walk, so a held port is reported even when no process holding it can be
  // read.
  holder.found = true;
  for (const process_entry& p : scan_processes()) {
    for (std::uint64_t inode : socket_inodes_of(p.pid)) {
      if (!inodes.count(inode)) continue;
      holder.pid = p.pid;
      holder.command_line = p.command_line;
      std::string comm;
      if (read_text_file(proc_root() + "/" + std::to_string(p.pid) + "/comm", comm)) {
        while (!comm.empty() && comm.back() == '\n') comm.pop_back();
        holder.program = comm;
      }
      return holder;
    }
  }
  return holder;
}

}  // namespace portfwd
