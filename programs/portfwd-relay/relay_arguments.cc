/*
 * Checks the relay's command line against the two accepted forms and fills a relay_arguments, or
 * gives a one-line reason. parse_relay_arguments picks the form by argument count and sets the
 * protocol first. It then hands the listen vector to parse_listen and the target to parse_remote.
 * Each helper writes into the shared record and answers an empty string on success, so the first
 * non-empty reason ends the parse.
 */
#include "relay_arguments.h"

#include <string_view>

namespace portfwd::relay_program {
namespace {

constexpr unsigned kMaxChildrenLimit = 1000000;
// The -T limit: 31 days in seconds.
constexpr unsigned kMaxIdleSeconds = 31 * 24 * 3600;

// A refusal carries no arguments, with the reason as the error.
parsed_arguments refuse(std::string why) { return {std::nullopt, std::move(why)}; }

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Accepts only a decimal count from 1 to limit with no leading zero, so "0" and "007" are refused.
// At most nine digits keeps the running value below 10^9, which cannot overflow unsigned. For
// example "1000001" parses, but it exceeds kMaxChildrenLimit and is refused.
std::optional<unsigned> parse_count(std::string_view text, unsigned limit) {
  if (!is_digit_text(text) || text.size() > 9 || text.front() == '0') return std::nullopt;
  unsigned value = 0;
  for (char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
  if (value == 0 || value > limit) return std::nullopt;
  return value;
}

// "{PREFIX}-LISTEN:{port},reuseaddr,fork[,options]" into the arguments.
std::string parse_listen(std::string_view text, std::string_view prefix, relay_arguments& out) {
  std::string head = std::string(prefix) + "-LISTEN:";
  if (!starts_with(text, head)) return "监听地址须以 " + head + " 开头: " + std::string(text);
  text.remove_prefix(head.size());
  // The port runs to the first comma; with no comma the whole rest is the port, and the required
  // options are then missing.
  size_t comma = text.find(',');
  std::optional<std::uint16_t> port = parse_port_text(text.substr(0, comma));
  if (!port) return "无效的监听端口: " + std::string(text.substr(0, comma));
  out.listen_port = *port;
  static constexpr std::string_view kRequired = ",reuseaddr,fork";
  // The required options must follow the port directly and end there or at a comma, so
  // ",reuseaddr,forked" is refused rather than read as fork.
  std::string_view rest = comma == std::string_view::npos ? "" : text.substr(comma);
  if (!starts_with(rest, kRequired) ||
      (rest.size() > kRequired.size() && rest[kRequired.size()] != ','))
    return "监听地址须带 reuseaddr,fork 选项";
  rest.remove_prefix(kRequired.size());
  // Each option at most once, in this order.
  static constexpr std::string_view kOrder[] = {"bind=", "range=", "max-children="};
  size_t next_allowed = 0;
  while (!rest.empty()) {
    // Here rest always begins with a comma; an empty option, as from a trailing comma, matches
    // nothing and is refused.
    rest.remove_prefix(1);  // the comma
    size_t end = rest.find(',');
    std::string_view option = rest.substr(0, end);
    rest = end == std::string_view::npos ? "" : rest.substr(end);
    // The search starts just past the last option matched, so each option is allowed once and only
    // in kOrder's order. After range=, a later bind= finds nothing and is refused.
    size_t which = next_allowed;
    while (which < std::size(kOrder) && !starts_with(option, kOrder[which])) ++which;
    if (which == std::size(kOrder)) return "不支持或次序不对的监听选项: " + std::string(option);
    next_allowed = which + 1;
    std::string_view value = option.substr(kOrder[which].size());
    if (which == 0) {
      out.bind_address = parse_ipv4_text(value);
      if (!out.bind_address) return "无效的 bind 地址: " + std::string(value);
    } else if (which == 1) {
      out.allowed = parse_ipv4_range_text(value);
      if (!out.allowed) return "无效的 range: " + std::string(value);
    } else {
      // parse_relay_arguments sets the protocol before this runs, which is what lets max-children
      // be refused for UDP.
      if (out.protocol != transport::tcp) return "max-children 只用于 TCP";
      std::optional<unsigned> n = parse_count(value, kMaxChildrenLimit);
      if (!n) return "无效的 max-children: " + std::string(value);
      out.max_children = *n;
    }
  }
  return {};
}

// "{PREFIX}:{host}:{port}".
std::string parse_remote(std::string_view text, std::string_view prefix, relay_arguments& out) {
  std::string head = std::string(prefix) + ":";
  if (!starts_with(text, head)) return "目标地址须以 " + head + " 开头: " + std::string(text);
  text.remove_prefix(head.size());
  // The last colon splits host from port, so any earlier colon stays in the host text for
  // is_valid_host_text to judge.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return "目标地址缺少端口: " + std::string(text);
  std::string_view host = text.substr(0, colon);
  if (!is_valid_host_text(host)) return "无效的目标主机: " + std::string(host);
  std::optional<std::uint16_t> port = parse_port_text(text.substr(colon + 1));
  if (!port) return "无效的目标端口: " + std::string(text.substr(colon + 1));
  out.remote_host = std::string(host);
  out.remote_port = *port;
  return {};
}

}  // namespace

parsed_arguments parse_relay_arguments(const std::vector<std::string>& args) {
  relay_arguments out;
  std::string why;
  // Two vectors mean the TCP form; the protocol is set before parse_listen, which reads it.
  if (args.size() == 2) {
    out.protocol = transport::tcp;
    if (!(why = parse_listen(args[0], "TCP4", out)).empty()) return refuse(why);
    if (!(why = parse_remote(args[1], "TCP4", out)).empty()) return refuse(why);
    return {out, {}};
  }
  // Four vectors starting with -T are the UDP form: the idle time, from 1 to kMaxIdleSeconds,
  // comes before the listen and target vectors.
  if (args.size() == 4 && args[0] == "-T") {
    out.protocol = transport::udp;
    std::optional<unsigned> seconds = parse_count(args[1], kMaxIdleSeconds);
    if (!seconds) return refuse("无效的 -T 秒数: " + args[1]);
    out.idle_seconds = *seconds;
    if (!(why = parse_listen(args[2], "UDP4", out)).empty()) return refuse(why);
    if (!(why = parse_remote(args[3], "UDP4", out)).empty()) return refuse(why);
    return {out, {}};
  }
  return refuse(
      "用法: TCP4-LISTEN:端口,reuseaddr,fork TCP4:主机:端口 或 "
      "-T 秒数 UDP4-LISTEN:端口,reuseaddr,fork UDP4:主机:端口");
}

}  // namespace portfwd::relay_program
