/*
 * Passes every request through a chain of checks before its handler: the Host check, the Fetch
 * Metadata rule, the POST origin check and authentication, then the route lookup. Names accepted
 * in Host and Origin live in one lower-cased list under names_lock. That list is filled by
 * learn_machine_names (the host name at once, the canonical name later from a detached thread), by
 * allow_host_name, and by the host name on the first lookup.
 */
#include "control/dispatch.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "control/auth.h"
#include "sys/never_destroyed.h"
#include "sys/thread_annotations.h"

namespace portfwd {
namespace {

mutex names_lock;
// Lower case.
std::vector<std::string>& machine_names GUARDED_BY(names_lock) =
    never_destroyed<std::vector<std::string>>();

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

void add_machine_name(std::string name) {
  name = lower(std::move(name));
  // A trailing dot is dropped, so "box." and "box" are stored as one name. A name that is empty
  // after that is not stored.
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return;
  mutex_lock lock(names_lock);
  if (std::find(machine_names.begin(), machine_names.end(), name) == machine_names.end())
    machine_names.push_back(name);
}

std::string local_host_name() {
  char buf[256] = {};
  // The buffer is zeroed and one byte is held back, so it stays terminated even if gethostname
  // truncates. On failure no name is returned.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

bool is_known_machine_name(const std::string& name) {
  // The local static adds the host name once, on the first lookup, so the check knows it even when
  // learn_machine_names was never called.
  static const bool seeded = (add_machine_name(local_host_name()), true);
  (void)seeded;
  mutex_lock lock(names_lock);
  // The argument is compared as given, so it must already be lower case, as every stored name is.
  return std::find(machine_names.begin(), machine_names.end(), name) != machine_names.end();
}

bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

void allow_host_name(const std::string& name) { add_machine_name(name); }

void learn_machine_names() {
  std::string host = local_host_name();
  add_machine_name(host);
  if (host.empty()) return;
  // The canonical-name lookup runs detached so a slow resolver never holds up the caller. host is
  // captured by value because the function returns first.
  std::thread([host] {
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_UNSPEC;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0) {
      if (found && found->ai_canonname) add_machine_name(found->ai_canonname);
      ::freeaddrinfo(found);
    }
  }).detach();
}

bool is_acceptable_host(const std::string& host_header) {
  std::string host, port;
  // Bracketed IPv6: "[::1]:8080" gives literal "::1" and rest ":8080". Only a valid IPv6 literal
  // passes; a name in brackets never does.
  if (!host_header.empty() && host_header.front() == '[') {
    size_t close = host_header.find(']');
    if (close == std::string::npos) return false;
    std::string literal = host_header.substr(1, close - 1);
    std::string rest = host_header.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !all_digits(rest.substr(1)))) return false;
    in6_addr a6;
    return ::inet_pton(AF_INET6, literal.c_str(), &a6) == 1;
  }
  size_t colon = host_header.find(':');
  host = host_header.substr(0, colon);
  if (colon != std::string::npos && !all_digits(host_header.substr(colon + 1))) return false;
  in_addr a4;
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) return true;
  host = lower(host);
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host == "localhost") return true;
  // An empty host, as in a Host of ":80", is refused.
  return !host.empty() && is_known_machine_name(host);
}

bool is_same_origin_post(const http_request& request) {
  const std::string* site = request.header("sec-fetch-site");
  // Sec-Fetch-Site is read before Origin, so a browser's cross-site or same-site mark refuses the
  // POST even when Origin would match.
  if (site && (*site == "cross-site" || *site == "same-site")) return false;
  // The browser's own word for it.
  if (site && *site == "same-origin") return true;
  const std::string* origin = request.header("origin");
  if (!origin) return true;  // not from a browser page: curl, scripts
  // scheme://host[:port], http or https (a TLS proxy in front).
  std::string o = lower(*origin), rest;
  if (o.rfind("http://", 0) == 0)
    rest = o.substr(7);
  else if (o.rfind("https://", 0) == 0)
    rest = o.substr(8);
  else
    return false;  // "null", file:, anything else
  // Anything after host and port, such as a path, makes the origin malformed.
  if (rest.empty() || rest.find('/') != std::string::npos) return false;
  const std::string* host = request.header("host");
  if (host && rest == lower(*host)) return true;
  // A reverse proxy may send its own Host; the name the browser used must
  // then be one this machine answers to (--allow-host).
  std::string name = rest;
  // A bracketed IPv6 origin passes only through the exact Host match above.
  if (name.front() == '[') return false;
  size_t colon = name.find(':');
  if (colon != std::string::npos) {
    if (!all_digits(name.substr(colon + 1))) return false;
    name = name.substr(0, colon);
  }
  return is_known_machine_name(name);
}

bool is_top_level_navigation_to_page(const http_request& request) {
  const std::string* mode = request.header("sec-fetch-mode");
  const std::string* dest = request.header("sec-fetch-dest");
  return request.method == "GET" && request.path == "/" && mode && *mode == "navigate" && dest &&
         *dest == "document";
}

namespace {
http_response route_request(const std::vector<route>& routes, const http_request& request);
}  // namespace

http_response dispatch_request(const std::vector<route>& routes, const http_request& request) {
  // The Host check comes first, so a misdirected request never reaches authentication or a
  // handler.
  if (const std::string* host = request.header("host"); host && !is_acceptable_host(*host)) {
    http_response r;
    r.status = 421;
    r.body =
        "421 Misdirected Request: 请使用本机的 IP 地址或主机名访问 "
        "(use this machine's IP address or host name).\n";
    return r;
  }
  const std::string* site = request.header("sec-fetch-site");
  bool cross_site = site && (*site == "cross-site" || *site == "same-site");
  // Resource isolation by Fetch Metadata: another site may only navigate to
  // the page (a link followed), never load it as an image or script, nor call
  // any other route.
  if (cross_site && !is_top_level_navigation_to_page(request)) return plain_status_response(403);
  if (request.method == "POST" && !is_same_origin_post(request)) return plain_status_response(403);
  bearer_grant grant;
  // /login and /logout skip authenticate, and grant keeps its default values for them.
  if (request.path != "/login" && request.path != "/logout")
    if (std::optional<http_response> refused = authenticate(request, &grant)) return *refused;
  // A copy of the request carrying the actor and the read-only flag is made only when the grant
  // names someone or is read-scoped; otherwise the request is routed as it came.
  if (!grant.name.empty() || grant.scope == token_scope::read) {
    http_request named = request;
    named.actor = grant.name;
    named.read_only = grant.scope == token_scope::read;
    return route_request(routes, named);
  }
  return route_request(routes, request);
}

namespace {
// The route's handler, or 404 / 405.
http_response route_request(const std::vector<route>& routes, const http_request& request) {
  bool path_known = false;
  std::string allowed;
  for (const route& r : routes) {
    if (r.path != request.path) continue;
    path_known = true;
    // The first route in table order that matches wins, and a GET route also serves HEAD.
    if (r.method == request.method || (r.method == "GET" && request.method == "HEAD"))
      return r.handler(request);
    if (!allowed.empty()) allowed += ", ";
    // Every method of the path is gathered for the Allow header, GET adding HEAD: a path with GET
    // and POST routes gives "GET, HEAD, POST".
    allowed += r.method == "GET" ? "GET, HEAD" : r.method;
  }
  if (!path_known) return plain_status_response(404);
  http_response r = plain_status_response(405);
  r.headers.emplace_back("Allow", allowed);
  return r;
}
}  // namespace

void add_security_headers(http_response& response) {
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  response.headers.emplace_back("X-Frame-Options", "DENY");
  // Nothing of the table is kept in a cache (Back after a logout shows
  // nothing); the static files say otherwise themselves.
  bool has_cache_control = false;
  // A Cache-Control set by the handler, such as export's, is kept, and no-store is then not added.
  for (const auto& [name, value] : response.headers) has_cache_control |= name == "Cache-Control";
  if (!has_cache_control) response.headers.emplace_back("Cache-Control", "no-store");
}

}  // namespace portfwd
