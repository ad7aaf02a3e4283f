// The TCP relay.
//
// Process model: the process portfwd starts takes the listen address (full
// backlog) and keeps it.  When a client waits, it forks one worker with the
// same argument vector and waits for it.  The worker relays every
// connection in epoll loops: one at first, and when that one first holds two
// connections at once, one more per further CPU (at most three in all; one
// alone when max-children caps the open connections), each in a thread of
// its own, sharing the listening socket (each new connection wakes one of
// them).  A worker that never needed more than its first loop leaves after
// 10 s without a connection, and the next client makes a new one: an idle
// forwarding is one process, as with socat, whatever probes came by.  Both
// processes keep SIGTERM's default action, so a signal ends either at once;
// the worker's end closes its connections, and a worker ended by a signal
// or a failure ends the started process too.
//
// The started process and the worker are tied by a pipe: when the started
// process ends (a page load ends only it), the worker closes the listening
// socket at once, so a new relay can take the port, and keeps its open
// connections until they close, then exits.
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
