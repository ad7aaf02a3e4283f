// The texts that name network endpoints on a command line or in a form: port
// numbers, host names and IPv4 ranges.  Pure functions; no lock, no I/O.
//
// A port is 1 to 5 ASCII digits without a leading zero, of value 1 to 65535.
// A host is 1 to 253 characters of ASCII letters, digits, '.', '-' and '_',
// not starting with '-'.  These keep every value from reaching a relay's
// address syntax or options, and every port from being read modulo 65536.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace portfwd {

bool is_digit_text(std::string_view text);
bool is_valid_port_text(std::string_view port);
bool is_valid_host_text(std::string_view host);

// The port's value, when it is a valid port text.
std::optional<std::uint16_t> parse_port_text(std::string_view port);

// A dotted IPv4 address of exactly four decimal parts ("10.0.0.5").
std::optional<in_addr> parse_ipv4_text(std::string_view text);

// An IPv4 range "a.b.c.d/n" (n 0 to 32) or one address (a /32).  The address
// is kept as written; contains() compares the masked bits.
struct ipv4_range {
  std::uint32_t network = 0;  // host byte order
  int prefix = 32;
  bool contains(std::uint32_t address_host_order) const;
};
std::optional<ipv4_range> parse_ipv4_range_text(std::string_view text);

// An IPv4 or IPv6 address in one form for comparing: IPv4 in dotted
// decimal, an IPv4-mapped IPv6 address ("::ffff:127.0.0.5") as its IPv4,
// other IPv6 as inet_ntop writes it.  Text that is no address comes back as
// it is.
std::string canonical_address_text(std::string_view text);

}  // namespace portfwd
