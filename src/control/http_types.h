// Requests and responses as the handlers see them, free of the HTTP library.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace portfwd {

struct http_request {
  std::string method;
  std::string path;
  // The headers the request checks use (host, origin, sec-fetch-site,
  // sec-fetch-mode, sec-fetch-dest, cookie, authorization,
  // x-forwarded-for), names lower-cased; the first of repeated headers wins.
  std::map<std::string, std::string> headers;
  // The client's IP address as text ("" when unknown): the peer's, or behind
  // a trusted proxy the one it forwarded.
  std::string client_address;
  // The address of the connection's other end.
  std::string peer_address;
  // Form fields from a URL-encoded or multipart body; the first of repeated
  // fields wins.
  std::map<std::string, std::string> form;
  // The query string's arguments (GET routes that take one).
  std::map<std::string, std::string> query;
  // Set by the login check: the name of the token that let the request in
  // (empty for a session, the password, or no login), and whether it may
  // only read (then GET / shows the page without reloading config.json).
  std::string actor;
  bool read_only = false;

  const std::string* header(const std::string& lower_name) const;
};

struct http_response {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

using handler_function = std::function<http_response(const http_request&)>;

struct route {
  std::string path;
  std::string method;  // "GET" routes also answer HEAD
  handler_function handler;
};

// The server's own plain answers (404, 405, 413, 500, ...).
http_response plain_status_response(int status);

}  // namespace portfwd
