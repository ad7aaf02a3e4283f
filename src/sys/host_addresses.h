// The addresses of this host's interfaces (getifaddrs), as text, IPv4 first,
// for telling an operator where the control page can be reached.
#pragma once

#include <string>
#include <vector>

namespace portfwd {

// `with_ipv6`: IPv6 addresses too (link-local ones left out), bracketed for
// a URL.
std::vector<std::string> host_addresses(bool with_ipv6);

}  // namespace portfwd
