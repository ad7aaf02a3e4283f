/*
 * Defines what counts as a relay and how its socat argument vector is built. Text scans for
 * "LISTEN:" find relays and the ports they serve. The listen-option helpers render and validate
 * bind=, range= and max-children=. own_target_problem refuses a forwarding aimed at its own listen
 * address, and build_socat_command assembles the final vector. The process-table queries call
 * scan_processes on every call.
 */
#include "relay/relay_rule.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "relay/relay_index.h"
#include "sys/host_addresses.h"

namespace portfwd {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool mentions_port(std::string_view command_line, std::string_view port) {
  static constexpr std::string_view kListen = "LISTEN:";
  size_t at = 0;
  // Every occurrence of "LISTEN:" is tried, so a line whose first occurrence does not match can
  // still match a later one; the search resumes just past each occurrence.
  while ((at = command_line.find(kListen, at)) != std::string_view::npos) {
    size_t start = at + kListen.size();
    if (command_line.substr(start, port.size()) == port) {
      size_t after = start + port.size();
      // For port 80, "LISTEN:80," and "LISTEN:80" at the end of the line match, while "LISTEN:808"
      // does not because a digit follows.
      if (after >= command_line.size() || !is_ascii_digit(command_line[after])) return true;
    }
    at = start;
  }
  return false;
}

std::vector<std::string_view> mentioned_ports(std::string_view line) {
  static constexpr std::string_view kListen = "LISTEN:";
  std::vector<std::string_view> ports;
  for (size_t at = 0; (at = line.find(kListen, at)) != std::string_view::npos;) {
    at += kListen.size();
    size_t end = at;
    while (end < line.size() && is_ascii_digit(line[end])) ++end;
    if (end > at) ports.push_back(line.substr(at, end - at));
  }
  return ports;
}

bool is_relay_program(const std::vector<std::string>& argv) {
  // A substring test: any first element containing "socat", a full path included, counts.
  return !argv.empty() && argv.front().find("socat") != std::string::npos;
}

bool listens_on_udp(const process_entry& relay) {
  for (const std::string& arg : relay.argv)
    if (arg.compare(0, 3, "UDP") == 0 && arg.find("LISTEN:") != std::string::npos) return true;
  return false;
}

bool matches_relay(const std::vector<std::string>& argv, std::string_view port) {
  return is_relay_program(argv) && mentions_port(join_command_line(argv), port);
}

bool entry_matches_relay(const process_entry& entry, std::string_view port) {
  return is_relay_program(entry.argv) && mentions_port(entry.command_line, port);
}

bool listing_has_relay(const std::vector<process_entry>& listing, std::string_view port) {
  for (const auto& p : listing)
    if (entry_matches_relay(p, port)) return true;
  return false;
}

bool listing_mentions_port(const std::vector<process_entry>& listing, std::string_view port) {
  for (const auto& p : listing)
    if (!p.argv.empty() && mentions_port(p.command_line, port)) return true;
  return false;
}

bool is_socat_running(std::string_view local_port) {
  std::vector<process_entry> listing = scan_processes();
  // Builds a whole index for one port so that other running instances' relays are left out.
  return relay_index(listing).has_relay(std::string(local_port));
}

bool is_port_in_use(std::string_view port) { return listing_mentions_port(scan_processes(), port); }

bool is_valid_protocol(std::string_view protocol) { return protocol == "tcp" || protocol == "udp"; }

bool is_out_of_range_port(std::string_view port) {
  return is_digit_text(port) && !is_valid_port_text(port);
}

std::string out_of_range_port_message(std::string_view port) {
  // At most 32 characters of the port are shown, with "..." added when it was cut.
  std::string shown(port.substr(0, 32));
  if (port.size() > 32) shown += "...";
  return "无效的端口 '" + shown + "': 端口须为 1-65535 的十进制数，且不以 0 开头";
}

const std::string* listen_option_value(const listen_options& options, std::string_view option) {
  for (const listen_option& o : options)
    if (o.option == option) return &o.value;
  return nullptr;
}

std::string listen_option_text(const listen_options& options) {
  std::string text;
  for (const listen_option& o : options) {
    if (o.value.empty()) continue;
    text += "," + o.option + o.value;
    if (o.option == "range=" && o.value.find('/') == std::string::npos) text += "/32";
  }
  return text;
}

failure_reason listen_options_problem(std::string_view protocol, const listen_options& options) {
  // The first bad option is returned at once. Empty values count as unset and are never checked.
  for (const listen_option& o : options) {
    const std::string& v = o.value;
    if (v.empty()) continue;
    if (o.option == "bind=") {
      if (!parse_ipv4_text(v))
        return {"bad_bind_address", "bind_address 须为本机的一个 IPv4 地址: " + v.substr(0, 40)};
      // The host's addresses are read at each check, so a bind address the host no longer has is
      // refused.
      std::vector<std::string> own = host_addresses(false);
      if (std::find(own.begin(), own.end(), v) == own.end()) {
        std::string list;
        for (const std::string& a : own) list += (list.empty() ? "" : "、") + a;
        return {"bad_bind_address", "bind_address " + v + " 不是本机的地址 (本机: " + list + ")"};
      }
    } else if (o.option == "range=") {
      if (!parse_ipv4_range_text(v))
        return {"bad_allow_from",
                "allow_from 须为一个 IPv4 地址或 CIDR 范围，例如 10.0.0.0/8: " + v.substr(0, 40)};
    } else if (o.option == "max-children=") {
      if (protocol != "tcp") return {"bad_max_connections", "max_connections 只用于 TCP 转发"};
      // The port parser gives the lower bound, then values above 10000 are refused, as the
      // message's 1-10000 range states.
      std::optional<std::uint16_t> n = parse_port_text(v);
      if (!n || *n > 10000)
        return {"bad_max_connections", "max_connections 须为 1-10000 的整数: " + v.substr(0, 40)};
    } else {
      // Any other option name is refused, so an option the relay does not know never reaches its
      // vector.
      return {"bad_listen_option", "转发程序不认识的监听选项: " + o.option};
    }
  }
  return {};
}

namespace {

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  // Characters go through unsigned char before std::tolower, which is required for bytes above
  // 127.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// `host` names where a relay listening on every address would accept.
bool is_this_host(std::string_view host) {
  if (same_text_ignoring_case(host, "localhost")) return true;
  // The buffer is zeroed and gethostname may use one byte less than its size, so even a truncated
  // name stays terminated.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) == 0 && same_text_ignoring_case(host, name))
    return true;
  std::optional<in_addr> address = parse_ipv4_text(host);
  if (!address) return false;
  std::uint32_t a = ntohl(address->s_addr);
  if (a == 0 || (a >> 24) == 127) return true;
  std::vector<std::string> own = host_addresses(false);
  return std::find(own.begin(), own.end(), std::string(host)) != own.end();
}

}  // namespace

failure_reason own_target_problem(std::string_view local_port, std::string_view remote_host,
                                  std::string_view remote_port, const listen_options& options) {
  // A forwarding with different ports, or with an invalid local port, is never its own target, so
  // nothing else is looked at.
  if (local_port != remote_port || !is_valid_port_text(local_port)) return {};
  const std::string* bind = listen_option_value(options, "bind=");
  bool own = bind && !bind->empty() ? remote_host == *bind : is_this_host(remote_host);
  if (!own) return {};
  return {"own_target", "目标 " + std::string(remote_host) + ":" + std::string(remote_port) +
                            " 就是这个转发自己的监听地址: 它会把连接转回给自己，直到用尽描述符"};
}

std::optional<std::vector<std::string>> build_socat_command(std::string_view protocol,
                                                            std::string_view local_port,
                                                            std::string_view remote_host,
                                                            std::string_view remote_port,
                                                            const listen_options& options) {
  std::string lp(local_port), rh(remote_host), rp(remote_port);
  std::string extra = listen_option_text(options);
  // TCP vectors read socat TCP4-LISTEN:port,reuseaddr,fork followed by the options, then
  // TCP4:host:port. The UDP vector also passes -T 600, socat's inactivity timeout.
  if (protocol == "tcp")
    return std::vector<std::string>{"socat", "TCP4-LISTEN:" + lp + ",reuseaddr,fork" + extra,
                                    "TCP4:" + rh + ":" + rp};
  if (protocol == "udp")
    return std::vector<std::string>{"socat", "-T", "600",
                                    "UDP4-LISTEN:" + lp + ",reuseaddr,fork" + extra,
                                    "UDP4:" + rh + ":" + rp};
  return std::nullopt;
}

}  // namespace portfwd
