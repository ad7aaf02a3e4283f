// HTTP server: GNU libmicrohttpd in thread-per-connection mode, so every
// request runs in its own thread and a handler may wait for table_lock
// without holding up the others.
//
// The server owns its listening socket and its connection threads.  It
// decodes URL-encoded and multipart form bodies, routes each request through
// dispatch_request, and adds the security headers every reply carries.
// Limits: 64 KiB of connection memory (larger headers get 431), 1 MiB of form
// data (more gets 413), a connection idle for 15 s is closed, a body must
// arrive within 10 s of its head, 1024 connections of which at most 128 from
// one address.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "control/http_types.h"

namespace portfwd {

struct http_server;

struct server_start {
  std::unique_ptr<http_server, void (*)(http_server*)> server{nullptr, nullptr};
  std::string failure;  // set when server is null
};

// Listens on address:port (port 0 picks a free one) and serves the routes.
server_start start_http_server(std::vector<route> routes, const std::string& address,
                               std::uint16_t port);

std::uint16_t server_port(const http_server& server);

// Waits until every reply already handed to the server has been sent (at
// most the timeout), so a shutdown does not cut off an answer whose work is
// done.  True when none is left.
bool wait_for_replies_in_flight(std::chrono::milliseconds timeout);

}  // namespace portfwd
