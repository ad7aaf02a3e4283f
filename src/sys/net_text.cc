/*
 * Checks and parses the texts that name endpoints (digit runs, ports, host names, dotted IPv4
 * addresses and ranges) and writes IPv4 or IPv6 addresses in one comparable form. Each function
 * reads only its argument; port and range parsing build on is_digit_text, and the address
 * functions leave the syntax to inet_pton.
 */
#include "sys/net_text.h"

#include <arpa/inet.h>

#include <cstring>

namespace portfwd {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool is_digit_text(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!is_ascii_digit(c)) return false;
  return true;
}

std::optional<std::uint16_t> parse_port_text(std::string_view port) {
  // Five digits at most keep the sum below 100000, so it cannot overflow; a leading '0' rejects
  // "0" and "080" alike, so 0 never passes. For "65536" the loop gives 65536 and the check below
  // refuses it.
  if (!is_digit_text(port) || port.size() > 5 || port.front() == '0') return std::nullopt;
  unsigned value = 0;
  for (char c : port) value = value * 10 + static_cast<unsigned>(c - '0');
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool is_valid_port_text(std::string_view port) { return parse_port_text(port).has_value(); }

bool is_valid_host_text(std::string_view host) {
  if (host.empty() || host.size() > 253 || host.front() == '-') return false;
  for (char c : host) {
    bool ok = is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<in_addr> parse_ipv4_text(std::string_view text) {
  // inet_pton takes exactly dotted-quad decimal (no octal, no short forms).
  if (text.empty() || text.size() > 15) return std::nullopt;
  // inet_pton needs a NUL-terminated string, which a string_view need not be.
  std::string copy(text);
  in_addr a{};
  if (::inet_pton(AF_INET, copy.c_str(), &a) != 1) return std::nullopt;
  return a;
}

bool ipv4_range::contains(std::uint32_t address) const {
  // Taken apart because the mask below would need a shift by 32 bits, which is undefined for a
  // 32-bit value.
  if (prefix == 0) return true;
  std::uint32_t mask = prefix >= 32 ? 0xffffffffu : ~((1u << (32 - prefix)) - 1);
  return (address & mask) == (network & mask);
}

std::optional<ipv4_range> parse_ipv4_range_text(std::string_view text) {
  size_t slash = text.find('/');
  // With no slash, substr(0, npos) takes the whole text.
  std::optional<in_addr> address = parse_ipv4_text(text.substr(0, slash));
  if (!address) return std::nullopt;
  ipv4_range range;
  range.network = ntohl(address->s_addr);
  if (slash == std::string_view::npos) return range;
  std::string_view bits = text.substr(slash + 1);
  // "/" alone fails is_digit_text, "/08" is refused for its leading zero, and "/0" passes and then
  // matches every address.
  if (!is_digit_text(bits) || bits.size() > 2 || (bits.size() == 2 && bits.front() == '0'))
    return std::nullopt;
  int n = 0;
  for (char c : bits) n = n * 10 + (c - '0');
  if (n > 32) return std::nullopt;
  range.prefix = n;
  return range;
}

std::string canonical_address_text(std::string_view text) {
  std::string t(text);
  in_addr a4{};
  in6_addr a6{};
  char out[INET6_ADDRSTRLEN] = {};
  if (::inet_pton(AF_INET, t.c_str(), &a4) == 1) {
    ::inet_ntop(AF_INET, &a4, out, sizeof out);
    return out;
  }
  if (::inet_pton(AF_INET6, t.c_str(), &a6) != 1) return t;
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    std::memcpy(&a4, a6.s6_addr + 12, sizeof a4);
    ::inet_ntop(AF_INET, &a4, out, sizeof out);
  } else {
    ::inet_ntop(AF_INET6, &a6, out, sizeof out);
  }
  return out;
}

}  // namespace portfwd
