/*
 * Runs the control HTTP server on libmicrohttpd. open_listen_socket binds a socket, and
 * start_http_server hands it to a daemon that calls on_connection, on_request and on_completed.
 * on_connection registers each accepted socket with the connection guard and keeps the guard's
 * token as the socket context. on_request builds a request_state over several calls (head, body
 * chunks, final call), then dispatches it to the routes and queues the reply; on_completed frees
 * the guard's request slot and that state. The shared counter replies_in_flight rises when a reply
 * is queued and falls when its request completes, so wait_for_replies_in_flight can hold a
 * shutdown until queued replies are sent.
 */
#include "control/http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <thread>

#include "control/connection_guard.h"
#include "sys/net_text.h"
#include "control/dispatch.h"

namespace portfwd {

// State shared by every callback through the daemon's closure pointer; destroy_server frees it,
// both when a start fails and as the deleter of server_start.server.
struct http_server {
  std::vector<route> routes;
  server_settings settings;
  guard_handle guard;
  MHD_Daemon* daemon = nullptr;
  // Owned here only until the daemon starts; afterwards it is -1, so destroy_server does not close
  // a socket the daemon owns.
  int listen_fd = -1;
  std::uint16_t port = 0;
};

namespace {

// Per-connection memory given to the library, which bounds how large a request head can be.
constexpr size_t kConnectionMemoryLimit = 64 * 1024;
// Body bytes counted per request, decoded form data and undecoded bytes alike; one byte past this
// gives 413.
constexpr size_t kFormLimit = 1024 * 1024;
// A connection with nothing arriving for this long is closed (an idle
// keep-alive, a client that never sends).
constexpr unsigned kConnectionTimeoutSeconds = 15;
// A request body must have arrived this long after its head, and the head
// this long after the accept (or the previous reply).
constexpr unsigned kConnectionLimit = 1024;
// So that one address (an attacker, a stuck script) cannot take every slot.
constexpr unsigned kConnectionsPerAddress = 128;
// The library's own ceiling sits above the guard's slots, so the guard
// decides who goes when the table is full.
constexpr unsigned kLibraryConnectionLimit = kConnectionLimit + 64;
// Stack size for each connection thread, since every connection gets its own thread.
constexpr size_t kThreadStackSize = 512 * 1024;

// Replies handed to the library and not yet fully sent.
std::atomic<int> replies_in_flight{0};

// What one request gathers while its body arrives.
struct request_state {
  http_request request;
  MHD_PostProcessor* post = nullptr;
  // Running total of body bytes seen so far, checked against kFormLimit after each chunk.
  size_t form_bytes = 0;
  // too_large leads to a 413 and malformed to a 400; once either is set, later chunks are read and
  // dropped without decoding.
  bool too_large = false;
  bool malformed = false;
  // Set while a repeated field's value arrives, so its chunks are dropped.
  bool skipping_value = false;
  // Key of the field whose chunks are arriving, so that later chunks of the same value append to
  // it instead of starting a new field.
  std::string current_key;
  // Set when the state is created on the head's call; request_deadline for the body is measured
  // from here.
  std::chrono::steady_clock::time_point head_arrived = std::chrono::steady_clock::now();
  // Tells on_completed whether this request raised replies_in_flight, so the counter drops only
  // for requests that raised it.
  bool reply_queued = false;

  // Frees a post processor left over when the connection ends before the body's final call.
  ~request_state() {
    if (post) MHD_destroy_post_processor(post);
  }
};

// Called by the post processor for each chunk of a field's value, possibly several times per field
// with a growing off. A new field starts when off is 0 or the key changes. If the key is already
// in the form, all its chunks are skipped, so the first value wins. Returning MHD_NO once the
// total passes kFormLimit stops the processor, and too_large marks the request.
MHD_Result collect_field(void* cls, MHD_ValueKind, const char* key, const char*, const char*,
                         const char*, const char* data, uint64_t off, size_t size) {
  auto* state = static_cast<request_state*>(cls);
  state->form_bytes += size;
  if (state->form_bytes > kFormLimit) {
    state->too_large = true;
    return MHD_NO;
  }
  // A null key is stored under the empty name.
  std::string name(key ? key : "");
  auto& form = state->request.form;
  if (off == 0 || name != state->current_key) {
    state->current_key = name;
    state->skipping_value = form.count(name) != 0;
    // Creates the entry even before any data, so a field sent as "name=" still exists with an
    // empty value.
    if (!state->skipping_value) form[name];
  }
  if (!state->skipping_value && size) form[name].append(data, size);
  return MHD_YES;
}

// MUST_COPY makes the library keep its own copy of the body, so r may go away right after.
// Destroying the response after queueing drops only this function's reference, while the queued
// reply stays with the connection. The content type goes in before r.headers.
MHD_Result send_response(MHD_Connection* connection, const http_response& r) {
  MHD_Response* response = MHD_create_response_from_buffer(
      r.body.size(), const_cast<char*>(r.body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, r.content_type.c_str());
  for (const auto& [name, value] : r.headers)
    MHD_add_response_header(response, name.c_str(), value.c_str());
  MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(r.status), response);
  MHD_destroy_response(response);
  return queued;
}

// Numeric text of an IPv4 or IPv6 address; a null address or another family gives "" because the
// buffer starts zeroed.
std::string address_text(const sockaddr* addr) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr && addr->sa_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, text, sizeof text);
  else if (addr && addr->sa_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, text,
                sizeof text);
  return text;
}

// In the one form addresses are compared in: an IPv4 client of an IPv6
// socket ("::ffff:127.0.0.5") is its IPv4 address.
std::string peer_address(MHD_Connection* connection) {
  // Without connection info the address is empty.
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  return info ? canonical_address_text(address_text(info->client_addr)) : std::string();
}

// The token on_connection stored as socket context, or null when there is none.
void* guard_token(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info ? info->socket_context : nullptr;
}

// The last X-Forwarded-For entry, when it is an IP literal: the client as
// the proxy nearest to us saw it.
std::string forwarded_client(const std::string& header) {
  size_t comma = header.rfind(',');
  std::string last = comma == std::string::npos ? header : header.substr(comma + 1);
  size_t b = last.find_first_not_of(" \t"), e = last.find_last_not_of(" \t");
  // An entry of blanks alone yields no client.
  if (b == std::string::npos) return {};
  last = last.substr(b, e - b + 1);
  in6_addr a6;
  in_addr a4;
  // Anything that is not an IPv4 or IPv6 literal (a host name, "unknown") yields "", and the
  // caller then keeps the peer as client.
  if (::inet_pton(AF_INET, last.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, last.c_str(), &a6) == 1)
    return canonical_address_text(last);
  return {};
}

// On STARTED, passes the socket's descriptor (or -1) and peer address to the guard and keeps the
// returned token as socket context. Any later notification with a token releases it and clears it,
// so a repeated one does nothing.
void on_connection(void* cls, MHD_Connection* connection, void** socket_context,
                   MHD_ConnectionNotificationCode code) {
  auto* server = static_cast<http_server*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* fd =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    *socket_context = guard_connection_started(*server->guard, fd ? fd->connect_fd : -1,
                                               peer_address(connection));
  } else if (*socket_context) {
    guard_connection_closed(*server->guard, *socket_context);
    *socket_context = nullptr;
  }
}

// Called several times per request. The first call carries only the head (con_cls null), then one
// call per body chunk with *upload_data_size nonzero, then a last call with it zero, which builds
// the reply. Returning MHD_NO ends the connection.
MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method,
                      const char*, const char* upload_data, size_t* upload_data_size,
                      void** con_cls) {
  auto* server = static_cast<http_server*>(cls);
  auto* state = static_cast<request_state*>(*con_cls);
  // Head only, no body yet: returning MHD_YES without a reply asks the library for the body or the
  // final call.
  if (state == nullptr) {
    state = new request_state();
    state->request.method = method ? method : "";
    state->request.path = url ? url : "";
    // Only the headers the checks read; the rest stay with the library.
    for (const char* name : {"host", "origin", "sec-fetch-site", "sec-fetch-mode", "sec-fetch-dest",
                             "cookie", "authorization", "x-forwarded-for", "if-none-match"})
      if (const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name))
        state->request.headers.emplace(name, value);
    // A repeated query key keeps its first value, since emplace does not overwrite; a key without
    // a value gets "".
    MHD_get_connection_values(
        connection, MHD_GET_ARGUMENT_KIND,
        [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
          auto* query = static_cast<std::map<std::string, std::string>*>(cls);
          if (key) query->emplace(key, value ? value : "");
          return MHD_YES;
        },
        &state->request.query);
    state->request.peer_address = peer_address(connection);
    state->request.client_address = state->request.peer_address;
    // X-Forwarded-For counts only from a peer in trusted_proxies, which start_http_server
    // canonicalized to match peer_address; a header without a usable last entry leaves the peer as
    // client.
    if (server->settings.trusted_proxies.count(state->request.peer_address)) {
      if (const std::string* xff = state->request.header("x-forwarded-for")) {
        std::string client = forwarded_client(*xff);
        if (!client.empty()) state->request.client_address = client;
      }
    }
    // Tells the guard the head is complete, under the client address, which may be the forwarded
    // one.
    if (void* token = guard_token(connection))
      guard_head_complete(*server->guard, token, state->request.client_address);
    // Only POST bodies are decoded as forms, through a 16 KiB buffer. The library may give no
    // processor for a body it cannot decode as a form; such a body is then counted but not kept.
    if (state->request.method == "POST")
      state->post = MHD_create_post_processor(connection, 16 * 1024, collect_field, state);
    *con_cls = state;
    return MHD_YES;
  }
  if (*upload_data_size != 0) {
    // A body that trickles in past the deadline ends the connection.
    if (std::chrono::steady_clock::now() - state->head_arrived > server->settings.request_deadline)
      return MHD_NO;
    if (state->post && !state->too_large && !state->malformed) {
      // A refusal by the processor that collect_field did not mark as too large means the body
      // could not be parsed.
      if (MHD_post_process(state->post, upload_data, *upload_data_size) != MHD_YES &&
          !state->too_large)
        state->malformed = true;
    } else if (!state->post) {
      // Undecoded bodies count toward the same limit: chunks of 600 KiB and then 500 KiB reach
      // 1100 KiB and give 413.
      state->form_bytes += *upload_data_size;
      if (state->form_bytes > kFormLimit) state->too_large = true;
    }
    *upload_data_size = 0;
    // Setting *upload_data_size to 0 above tells the library the chunk was consumed; left nonzero,
    // it would call again with the same data.
    return MHD_YES;
  }
  // The post processor hands over a last field whose value is empty only when
  // it is destroyed ("...&protocol="), so destroy it before the fields are
  // read.
  if (state->post) {
    MHD_destroy_post_processor(state->post);
    state->post = nullptr;
  }
  // The reply is built only now, on the call with no data left.
  http_response response;
  if (state->too_large)
    response = plain_status_response(413);
  else if (state->malformed)
    response = plain_status_response(400);
  else {
    try {
      // An exception from routing or a handler becomes a plain 500 instead of escaping into the
      // library's connection thread.
      response = dispatch_request(server->routes, state->request);
    } catch (...) {
      response = plain_status_response(500);
    }
  }
  // Applied to every reply, error pages included.
  add_security_headers(response);
  state->reply_queued = true;
  // Counted before queueing, so wait_for_replies_in_flight cannot miss a reply on its way out;
  // on_completed undoes this because reply_queued is set.
  ++replies_in_flight;
  return send_response(connection, response);
}

// Runs when a request ends, whether sent or aborted. It frees the guard's request slot and the
// state, and the null *con_cls makes the connection's next request start fresh in on_request.
void on_completed(void* cls, MHD_Connection* connection, void** con_cls,
                  MHD_RequestTerminationCode) {
  auto* server = static_cast<http_server*>(cls);
  if (void* token = guard_token(connection)) guard_request_done(*server->guard, token);
  auto* state = static_cast<request_state*>(*con_cls);
  if (state && state->reply_queued) --replies_in_flight;
  delete state;
  *con_cls = nullptr;
}

// Stops the daemon first, so no callback still uses the server when it is freed.
void destroy_server(http_server* server) {
  if (server == nullptr) return;
  if (server->daemon) MHD_stop_daemon(server->daemon);
  if (server->listen_fd >= 0) ::close(server->listen_fd);
  delete server;
}

}  // namespace

// Resolves host with a numeric service and AI_PASSIVE, then tries each result in order until one
// socket binds and listens; the first success ends the loop. If all fail, failure names host:port
// with brackets around an IPv6 literal (::1 and 8080 give "[::1]:8080") and the errno of the last
// attempt.
listen_socket open_listen_socket(const std::string& host, std::uint16_t port) {
  listen_socket result;
  std::string where =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0 || found == nullptr) {
    result.failure = "无效的监听地址 " + host + ": " + ::gai_strerror(rc);
    return result;
  }
  int err = 0;
  for (addrinfo* a = found; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      err = errno;
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
      result.fd = fd;
      break;
    }
    err = errno;
    ::close(fd);
  }
  ::freeaddrinfo(found);
  if (result.fd < 0) result.failure = "无法监听 " + where + ": " + std::strerror(err);
  return result;
}

// Reads the socket's bound address to learn the actual port (port 0 resolves here) and its family,
// then starts the guard and after it the daemon. If the daemon fails to start, destroy_server also
// closes listen_fd; on success the socket passes to the daemon.
server_start start_http_server(std::vector<route> routes, int listen_fd, server_settings settings) {
  server_start result;
  auto* server = new http_server();
  server->routes = std::move(routes);
  server->listen_fd = listen_fd;
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(server->listen_fd, reinterpret_cast<sockaddr*>(&bound), &len);
  server->port = bound.ss_family == AF_INET6
                     ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                     : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  // Proxies named as they may be written (with IPv6 zeros, or mapped),
  // compared in the peers' form.
  std::set<std::string> proxies;
  for (const std::string& p : settings.trusted_proxies) proxies.insert(canonical_address_text(p));
  settings.trusted_proxies = proxies;
  // The guard starts from settings before they move into server->settings, and before the daemon,
  // whose connection callback uses it at once.
  server->guard =
      start_connection_guard(
          guard_limits{kConnectionLimit, kConnectionsPerAddress, settings.head_deadline},
          settings.trusted_proxies);
  server->settings = std::move(settings);
  unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL;
  // The IPv6 flag follows the family getsockname reported for the socket.
  if (bound.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
  // The same server pointer is the closure for all three callbacks, and the library's connection
  // ceiling is kLibraryConnectionLimit.
  server->daemon = MHD_start_daemon(
      flags, server->port, nullptr, nullptr, on_request, server, MHD_OPTION_LISTEN_SOCKET,
      server->listen_fd, MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemoryLimit,
      MHD_OPTION_CONNECTION_LIMIT, kLibraryConnectionLimit, MHD_OPTION_CONNECTION_TIMEOUT,
      kConnectionTimeoutSeconds, MHD_OPTION_THREAD_STACK_SIZE, kThreadStackSize,
      MHD_OPTION_NOTIFY_COMPLETED, on_completed, server, MHD_OPTION_NOTIFY_CONNECTION,
      on_connection, server,
      // Reject HTTP/1.1 requests without Host (and spaces in the URL).
      MHD_OPTION_STRICT_FOR_CLIENT, 1, MHD_OPTION_END);
  if (server->daemon == nullptr) {
    result.failure = "无法启动 HTTP 服务器于端口 " + std::to_string(server->port);
    destroy_server(server);
    return result;
  }
  server->listen_fd = -1;  // the daemon closes it when it stops
  result.server = {server, destroy_server};
  return result;
}

// A failure from open_listen_socket passes through unchanged.
server_start start_http_server(std::vector<route> routes, const std::string& address,
                               std::uint16_t port, server_settings settings) {
  listen_socket socket = open_listen_socket(address, port);
  if (socket.fd < 0) {
    server_start result;
    result.failure = socket.failure;
    return result;
  }
  return start_http_server(std::move(routes), socket.fd, std::move(settings));
}

std::uint16_t server_port(const http_server& server) { return server.port; }

// Polls every 5 ms until the counter reaches zero, or returns false once the deadline passes with
// replies still counted; a 100 ms timeout allows about 20 checks.
bool wait_for_replies_in_flight(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (replies_in_flight.load() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace portfwd
