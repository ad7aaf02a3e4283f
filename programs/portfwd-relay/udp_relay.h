// The UDP relay: one process, one epoll loop.
//
// One socket listens on the port.  Every datagram that arrives there is
// routed by its own source address: the first look is a MSG_PEEK that learns
// the source (and the local address it was sent to), then the datagram is
// taken with read.  Each peer (address and port) gets two sockets of its own:
// one bound to the port and connected to the peer, so the kernel hands that
// peer's later datagrams to it rather than to the listening socket, and one
// connected to the remote host.  Replies from the remote host go back through
// the peer's own socket.  Bytes move through read and write only, so
// /proc/PID/io counts each once read and once written.
//
// Between its bind and its connect, a peer's own socket can be handed other
// sources' datagrams, and they stay queued after the connect.  So until the
// socket has been read empty at least 50 ms after its connect, the source of
// every datagram read from it is checked, and a stray one is sent on as its
// own sender's, through that sender's sockets: no reply ever reaches another
// peer.
//
// A peer silent for -T seconds is dropped; at most 65,536 peers are kept
// (fewer when descriptors are scarce), and the one silent longest goes
// first, also when no descriptor or local port is left for a new peer's
// sockets.  While the remote name is looked up, a new peer's datagrams are
// held: 64 per peer and 4 MiB for all peers together at most; beyond that
// they are dropped, as a full socket buffer would.  range= drops datagrams
// from sources outside the range.  Peers live in one slot table
// (slot_table.h); the epoll registrations and the peer map hold handles.
#pragma once

#include "relay_arguments.h"

namespace portfwd::relay_program {

int run_udp_relay(const relay_arguments& args);

}  // namespace portfwd::relay_program
