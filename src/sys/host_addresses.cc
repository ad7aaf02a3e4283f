/*
 * Walks the getifaddrs list and formats IPv4 addresses, and optionally IPv6 ones that are not
 * link-local, into two lists. It then joins them, IPv4 first, without repeats.
 */
#include "sys/host_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>

namespace portfwd {

std::vector<std::string> host_addresses(bool with_ipv6) {
  std::vector<std::string> v4, v6;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    // INET6_ADDRSTRLEN fits either family's text, and the zero fill leaves it empty if inet_ntop
    // fails.
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text,
                  sizeof text);
      v4.push_back(text);
    } else if (with_ipv6 && a->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& addr = reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_LINKLOCAL(&addr)) continue;
      ::inet_ntop(AF_INET6, &addr, text, sizeof text);
      // Brackets let the address sit before a port in a URL.
      v6.push_back(std::string("[") + text + "]");
    }
  }
  ::freeifaddrs(list);
  std::vector<std::string> all;
  // The linear find keeps the first-seen order and drops repeats, so two entries for the same
  // address give one.
  for (auto* group : {&v4, &v6})
    for (const std::string& a : *group)
      if (std::find(all.begin(), all.end(), a) == all.end()) all.push_back(a);
  return all;
}

}  // namespace portfwd
