// The TCP relay.
//
// Process model: the process portfwd starts takes the listen address (full
// backlog; from a draining worker of the port when one offers it, see
// handover.h) and keeps it.  When a client waits, it forks one worker with
// the same argument vector and waits for it; when the worker dies (a signal,
// the OOM killer, a failure), the next client gets a new one, after a pause
// that grows while workers keep dying young (clients wait in the backlog
// meanwhile).  The dead worker's open connections are lost, as socat loses
// one connection when one of its children dies.
//
// The worker relays every connection in epoll loops: one at first, and when
// that one first holds two connections at once, one more per further CPU
// (at most three in all; one alone when max-children caps the open
// connections), each in a thread of its own, sharing the listening socket.
// A worker that never needed more than its first loop leaves after 10 s
// without a connection; the next client makes a new one.  Both processes
// keep SIGTERM's default action, so a signal ends either at once.
//
// The started process and the worker are tied by a pipe: when the started
// process ends (a page load ends only it), the worker keeps accepting for up
// to 5 s and hands the listening socket to the relay that replaces it
// (handover.h), then stops accepting and keeps its open connections until
// they close, then exits.
//
// Per connection (one slot of the loop's table, slot_table.h): the remote
// host is looked up (resolver.h), then a non-blocking connect; a backend
// that has not answered within 30 s (the lookup included) closes the client.
// Bytes move through read and write only, so /proc/PID/io counts each byte
// once read and once written.  A direction holds a buffer (64 KiB at most)
// only while a write is pending, and a side whose peer cannot take more is
// not read (backpressure).  A FIN is passed on with shutdown(SHUT_WR); the
// connection closes when both directions are done.  A reset or an error on
// either side aborts the connection at once, passing the reset on, whatever
// the other direction waits for.
//
// Descriptors: when none is left for an accept, or for a client's backend
// socket, accepting pauses (the client keeps its place and waits) until
// connections close.  range= turns clients outside the range away;
// max-children= stops accepting while that many connections are open.
#pragma once

#include "relay_arguments.h"

namespace portfwd::relay_program {

// Runs the relay; returns the process's exit status (sys/listen_exit.h when
// the listen address cannot be taken).
int run_tcp_relay(const relay_arguments& args);

}  // namespace portfwd::relay_program
