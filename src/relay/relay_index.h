// Relay index: the relays of one process listing by the local ports they
// serve, built in one pass, so work over many forwardings (traffic, restore,
// shutdown, refreshes) costs one listing instead of one per forwarding.
//
// A port of decimal digits is mentioned exactly when some "LISTEN:" in a
// command line is followed by a run of digits equal to it, so one pass
// answers every such port; any other port text walks the listing.  Takes no
// lock; the index refers to the listing it was built from, which must
// outlive it.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "sys/process_table.h"

namespace portfwd {

class relay_index {
 public:
  explicit relay_index(const std::vector<process_entry>& listing);

  // Positions in the listing of the relays of `port`, in ascending pid order.
  std::vector<size_t> relays_of(const std::string& port) const;
  bool has_relay(const std::string& port) const { return !relays_of(port).empty(); }

  const std::vector<process_entry>& listing() const { return listing_; }
  // Every port of decimal digits some relay of the listing mentions, with its
  // relays.
  const std::unordered_map<std::string, std::vector<size_t>>& by_port() const { return by_port_; }

 private:
  const std::vector<process_entry>& listing_;
  std::unordered_map<std::string, std::vector<size_t>> by_port_;
};

}  // namespace portfwd
