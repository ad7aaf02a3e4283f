// Connection guard: the server's own bounds on its client connections,
// beside libmicrohttpd's, so that slow or crowding clients cannot lock
// others out.
//
//   - A request head must arrive whole within 10 s of the accept (or of the
//     end of the previous request on a kept-alive connection); a head that
//     trickles in, one byte every few seconds, does not restart that clock.
//     A connection past its deadline is shut down.
//   - One address holds at most 128 connections (a trusted proxy is exempt:
//     every client behind it shares its address).
//   - When all 1,024 slots are taken, the next connection makes room: the
//     oldest connection, between requests, of the address that holds the
//     most is shut down.  So a client from an address with few connections
//     is still answered while a crowd holds the server.
//
// The guard learns of connections from the server's notifications (started,
// head complete, request done, closed) and shuts a connection down through
// its socket (shutdown(2)); libmicrohttpd then closes it as usual, and tells
// the guard only after, so a socket is never shut down once its number may
// have been reused.  One lock of its own guards the table; a watchdog thread,
// started with the guard, enforces the deadlines.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <set>
#include <string>

namespace portfwd {

struct guard_limits {
  std::size_t slots = 1024;
  std::size_t per_address = 128;
  std::chrono::milliseconds head_deadline{10000};
};

class connection_guard;

struct guard_deleter {
  void operator()(connection_guard* g) const;
};
using guard_handle = std::unique_ptr<connection_guard, guard_deleter>;

// `trusted`: addresses exempt from the per-address bound.
guard_handle start_connection_guard(guard_limits limits, std::set<std::string> trusted);

// The token the other calls take; an accepted socket and its peer address.
void* guard_connection_started(connection_guard& guard, int fd, const std::string& address);
// The head of a request has arrived; `client` is the address the request is
// counted under from now on (behind a trusted proxy, the forwarded client).
void guard_head_complete(connection_guard& guard, void* token, const std::string& client);
// The request's reply is done: the next head's deadline starts now.
void guard_request_done(connection_guard& guard, void* token);
void guard_connection_closed(connection_guard& guard, void* token);

// Connections tracked now (for tests).
std::size_t guarded_connections(connection_guard& guard);

}  // namespace portfwd
