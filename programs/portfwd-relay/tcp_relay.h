// The TCP relay.
//
// Process model: the process portfwd starts takes the listen address (full
// backlog) and forks workers with the same argument vector, one per CPU and
// at most three (one when max-children caps the open connections), then
// only waits for them.  The workers share the listening
// socket (each new connection wakes one of them) and each relays its
// connections in one epoll loop.  All keep SIGTERM's default action, so a
// signal ends any of them at once; a worker's end closes its connections.
//
// The started process and the workers are tied by a pipe: when the started
// process ends (a page load ends only it), the workers close the listening
// socket at once, so a new relay can take the port, and keep their open
// connections until they close, then exit.  When a worker ends, the started
// process ends too (and so the other workers stop listening).
//
// Per connection: a non-blocking connect to the remote host (looked up by
// resolver.h), then bytes move through read and write only, so /proc/PID/io
// counts each byte once read and once written.  A buffer is held only while
// a write is pending, and a side whose peer cannot take more is not read
// (backpressure).  A FIN is passed on with shutdown(SHUT_WR); the connection
// closes when both directions are done, or at once on an error on either
// side.  range= turns clients outside the range away; max-children= stops
// accepting while that many connections are open.
#pragma once

#include "relay_arguments.h"

namespace portfwd::relay_program {

// Runs the relay; returns the process's exit status (sys/listen_exit.h when
// the listen address cannot be taken).
int run_tcp_relay(const relay_arguments& args);

}  // namespace portfwd::relay_program
