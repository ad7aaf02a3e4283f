// Relay index: the relays of one process listing by the local ports they
// serve, built in one pass, so work over many forwardings (traffic, restore,
// shutdown, refreshes) costs one listing instead of one per forwarding.
//
// A port of decimal digits is mentioned exactly when some "LISTEN:" in a
// command line is followed by a run of digits equal to it, so one pass
// answers every such port; any other port text walks the listing.
//
// Relays that carry the mark of another instance that runs (instance_marker.h)
// belong to that instance: relays_of leaves them out, so nothing here ends,
// counts or reads them; foreign_relays_of names them.  A relay whose
// instance has gone (nobody holds its directory's lock, or the directory is
// no more) is a leftover like an unmarked one.  Each relay's mark is read
// once, when first asked for, and each directory's lock once.  Takes no lock; the index refers to the listing it
// was built from, which must outlive it.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "sys/process_table.h"

namespace portfwd {

class relay_index {
 public:
  // `own_marker`: this instance's mark; the current one when empty.
  explicit relay_index(const std::vector<process_entry>& listing, std::string own_marker = {});

  // Positions in the listing of this instance's (and unmarked) relays of
  // `port`, in ascending pid order.
  std::vector<size_t> relays_of(const std::string& port) const;
  bool has_relay(const std::string& port) const { return !relays_of(port).empty(); }
  // Positions of the relays of `port` that another instance started.
  std::vector<size_t> foreign_relays_of(const std::string& port) const;

  const std::vector<process_entry>& listing() const { return listing_; }
  // Every port of decimal digits some relay of the listing mentions, with all
  // its relays (another instance's included).
  const std::unordered_map<std::string, std::vector<size_t>>& by_port() const { return by_port_; }

 private:
  std::vector<size_t> all_relays_of(const std::string& port) const;
  bool is_foreign(size_t position) const;

  const std::vector<process_entry>& listing_;
  std::string own_marker_;
  std::unordered_map<std::string, std::vector<size_t>> by_port_;
  // Per position: 0 not read yet, 1 this instance's, unmarked or a gone
  // instance's, 2 foreign.
  mutable std::vector<unsigned char> foreign_;
  mutable std::unordered_map<std::string, bool> instance_alive_;
};

}  // namespace portfwd
