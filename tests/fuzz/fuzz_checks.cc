#include "fuzz/fuzz_checks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "control/http_server.h"
#include "state/config_file.h"
#include "state/config_reader.h"
#include "state/forwarding_table.h"

namespace portfwd::fuzz {
namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

bool same_record(const forwarding_info& a, const forwarding_info& b) {
  return a.protocol == b.protocol && a.remote_host == b.remote_host && a.status == b.status &&
         a.latency == b.latency && a.traffic_in_total == b.traffic_in_total &&
         a.traffic_out_total == b.traffic_out_total;
}

// The table the restore would build from the text (without starting relays):
// the records in file order, a repeated port replacing the earlier record.
forwarding_table read_table(std::string_view text, bool& complete) {
  config_contents contents = parse_config_text(text);
  forwarding_table table;
  for (auto& stored : contents.forwardings) table.assign(stored.local_port, stored.info);
  complete = !contents.failure;
  return table;
}

}  // namespace

void check_config_text(const std::uint8_t* data, size_t size) {
  bool complete = false;
  forwarding_table table =
      read_table(std::string_view(reinterpret_cast<const char*>(data), size), complete);
  std::string saved;
  try {
    saved = render_config_document(table);
  } catch (const port_conversion_error&) {
    return;  // such a table is refused before the file is touched
  }
  for (unsigned char c : saved)
    if (c >= 0x80) fail("the document holds a character outside ASCII");
  bool again_complete = false;
  forwarding_table back = read_table(saved, again_complete);
  if (!again_complete || back.size() != table.size()) fail("a saved document reads back short");
  auto it = back.begin();
  for (const auto& [key, info] : table) {
    if (!same_record(info, it->second)) fail("a record changed through save and read");
    if (convert_port_text(key) != convert_port_text(it->first)) fail("a port changed");
    ++it;
  }
}

namespace {

http_response echo_form(const http_request& request) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [k, v] : request.form) j[k] = v;
  http_response r;
  r.content_type = "application/json";
  r.body = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return r;
}

int server_port_once() {
  static server_start started = start_http_server(
      {{"/echo", "POST", echo_form}, {"/echo", "GET", echo_form}}, "127.0.0.1", 0);
  if (!started.server) fail("the server did not start");
  return server_port(*started.server);
}

// Sends bytes and reads whatever comes back within a short time.
std::string exchange(int port, const std::string& bytes, int wait_ms) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Close with a reset, so thousands of runs leave no TIME_WAIT behind to
  // use up the loopback's ephemeral ports.
  linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // No half-close after the bytes: the server may take an early end of
    // input as the client giving up and drop its answer.
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    char buf[65536];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, wait_ms) > 0) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

}  // namespace

void check_request_bytes(const std::uint8_t* data, size_t size) {
  int port = server_port_once();
  std::string reply = exchange(port, std::string(reinterpret_cast<const char*>(data), size), 50);
  if (!reply.empty() && reply.rfind("HTTP/1.", 0) != 0) fail("a reply that is not HTTP");
  std::string normal = exchange(port,
                                "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                "Content-Type: application/x-www-form-urlencoded\r\n"
                                "Content-Length: 7\r\n\r\na=1&b=2",
                                10000);
  if (normal.find("{\"a\":\"1\",\"b\":\"2\"}") == std::string::npos)
    fail("a normal request after it was not answered");
}

}  // namespace portfwd::fuzz
