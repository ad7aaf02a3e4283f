#include "relay/relay_index.h"

#include <string_view>

#include "relay/relay_rule.h"

namespace portfwd {

relay_index::relay_index(const std::vector<process_entry>& listing) : listing_(listing) {
  for (size_t i = 0; i < listing.size(); ++i) {
    const process_entry& p = listing[i];
    if (!is_relay_program(p.argv)) continue;
    for (std::string_view port : mentioned_ports(p.command_line)) {
      auto& positions = by_port_[std::string(port)];
      if (positions.empty() || positions.back() != i) positions.push_back(i);
    }
  }
}

std::vector<size_t> relay_index::relays_of(const std::string& port) const {
  if (is_digit_text(port)) {
    auto it = by_port_.find(port);
    return it == by_port_.end() ? std::vector<size_t>{} : it->second;
  }
  std::vector<size_t> found;
  for (size_t i = 0; i < listing_.size(); ++i)
    if (entry_matches_relay(listing_[i], port)) found.push_back(i);
  return found;
}

}  // namespace portfwd
