#include "relay/relay_index.h"

#include <string_view>

#include "relay/relay_rule.h"

namespace portfwd {
namespace {

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

relay_index::relay_index(const std::vector<process_entry>& listing) : listing_(listing) {
  static constexpr std::string_view kListen = "LISTEN:";
  for (size_t i = 0; i < listing.size(); ++i) {
    const process_entry& p = listing[i];
    if (p.argv.empty() || p.argv.front().find("socat") == std::string::npos) continue;
    std::string_view line = p.command_line;
    for (size_t at = 0; (at = line.find(kListen, at)) != std::string_view::npos;) {
      at += kListen.size();
      size_t end = at;
      while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
      if (end > at) {
        auto& pids = by_port_[std::string(line.substr(at, end - at))];
        if (pids.empty() || pids.back() != i) pids.push_back(i);
      }
    }
  }
}

std::vector<size_t> relay_index::relays_of(const std::string& port) const {
  if (all_digits(port)) {
    auto it = by_port_.find(port);
    return it == by_port_.end() ? std::vector<size_t>{} : it->second;
  }
  std::vector<size_t> found;
  for (size_t i = 0; i < listing_.size(); ++i)
    if (entry_matches_relay(listing_[i], port)) found.push_back(i);
  return found;
}

}  // namespace portfwd
