// The UDP relay: one process, one epoll loop.
//
// One socket listens on the port.  Every datagram that arrives there is
// routed by its own source address: the first look is a MSG_PEEK that learns
// the source (and the local address it was sent to), then the datagram is
// taken with read.  Each peer (address and port) gets two sockets of its own:
// one bound to the port and connected to the peer, so the kernel hands that
// peer's later datagrams to it rather than to the listening socket, and one
// connected to the remote host.  Replies from the remote host go back through
// the peer's own socket, so no reply ever reaches another peer, and datagrams
// queued on the listening socket before a peer's socket existed are still
// sent on as that peer's.  Bytes move through read and write only, so
// /proc/PID/io counts each once read and once written.
//
// A peer silent for -T seconds is dropped; at most 65,536 peers are kept
// (fewer when descriptors are scarce), and the one silent longest goes first.
// range= drops datagrams from sources outside the range.
#pragma once

#include "relay_arguments.h"

namespace portfwd::relay_program {

int run_udp_relay(const relay_arguments& args);

}  // namespace portfwd::relay_program
