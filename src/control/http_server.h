// HTTP server: GNU libmicrohttpd in thread-per-connection mode, so every
// request runs in its own thread and a handler may wait for table_lock
// without holding up the others.
//
// The server owns its listening socket and its connection threads.  It
// decodes URL-encoded and multipart form bodies, routes each request through
// dispatch_request, and adds the security headers every reply carries.
// Limits: 64 KiB of connection memory (larger headers get 431), 1 MiB of form
// data (more gets 413), a connection idle for 15 s is closed, a request head
// must arrive within 10 s and a body within 10 s of its head, 1024
// connections of which at most 128 from one address, and a full table makes
// room for newcomers (connection_guard.h).
//
// Behind a trusted proxy (server_settings), a request's client address is
// the last entry of its X-Forwarded-For header; from any other peer the
// header is ignored.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "control/http_types.h"

namespace portfwd {

struct http_server;

struct server_start {
  std::unique_ptr<http_server, void (*)(http_server*)> server{nullptr, nullptr};
  std::string failure;  // set when server is null
};

struct server_settings {
  // Peers whose X-Forwarded-For is believed (IP literals, as text).
  std::set<std::string> trusted_proxies;
  // How long a request head may take from its connection's accept (or its
  // previous reply), and a body from its head.  The program keeps the
  // defaults; tests of the cuts shorten them.
  std::chrono::milliseconds head_deadline{10000};
  std::chrono::milliseconds request_deadline{10000};
};

// A socket bound to host:port and listening (port 0 picks a free one).  The
// host is an IPv4 or IPv6 literal or a name, looked up now.  The failure text
// when it cannot be taken.
struct listen_socket {
  int fd = -1;
  std::string failure;
};
listen_socket open_listen_socket(const std::string& host, std::uint16_t port);

// Serves the routes on a socket from open_listen_socket (which the server
// then owns).
server_start start_http_server(std::vector<route> routes, int listen_fd,
                               server_settings settings = {});
// Both steps at once.
server_start start_http_server(std::vector<route> routes, const std::string& address,
                               std::uint16_t port, server_settings settings = {});

std::uint16_t server_port(const http_server& server);

// Waits until every reply already handed to the server has been sent (at
// most the timeout), so a shutdown does not cut off an answer whose work is
// done.  True when none is left.
bool wait_for_replies_in_flight(std::chrono::milliseconds timeout);

}  // namespace portfwd
