/*
 * The constructor builds a map from each relay program's LISTEN ports to its positions in the
 * listing. Per-port queries then decide ownership lazily: a position's mark is read on first query
 * and cached in the mutable foreign_ vector. The liveness of each instance directory is cached in
 * instance_alive_. Because of these caches, const queries on one index change its state.
 */
#include "relay/relay_index.h"

#include <string_view>

#include "relay/instance_marker.h"
#include "sys/directory_lock.h"
#include "relay/relay_rule.h"

namespace portfwd {

relay_index::relay_index(const std::vector<process_entry>& listing, std::string own_marker)
    : listing_(listing),
      own_marker_(own_marker.empty() ? instance_marker() : std::move(own_marker)),
      foreign_(listing.size(), 0) {
  for (size_t i = 0; i < listing.size(); ++i) {
    const process_entry& p = listing[i];
    if (!is_relay_program(p.argv)) continue;
    for (std::string_view port : mentioned_ports(p.command_line)) {
      auto& positions = by_port_[std::string(port)];
      // A command line naming the same port twice, such as two LISTEN:80 arguments, adds its
      // position once. Positions are pushed in listing order.
      if (positions.empty() || positions.back() != i) positions.push_back(i);
    }
  }
}

bool relay_index::is_foreign(size_t position) const {
  // State 1 is stored before the marker check, so an unmarked relay, or one whose instance is
  // gone, is never examined again.
  if (foreign_[position] == 0) {
    foreign_[position] = 1;
    if (carries_other_instance_marker(listing_[position].pid, own_marker_)) {
      // Another instance's, while that instance runs (its directory's lock
      // is held); a relay that outlived its instance is a leftover.  The
      // same rule as belongs_to_other_running_instance, each directory
      // looked at once.
      std::string directory = instance_directory_of(listing_[position].pid).value_or("");
      // Each directory's running state is asked once per index and reused for every relay of that
      // directory.
      auto known = instance_alive_.find(directory);
      if (known == instance_alive_.end())
        known = instance_alive_.emplace(directory, instance_is_running(directory)).first;
      if (known->second) foreign_[position] = 2;
    }
  }
  return foreign_[position] == 2;
}

std::vector<size_t> relay_index::relays_of(const std::string& port) const {
  std::vector<size_t> own;
  for (size_t i : all_relays_of(port))
    if (!is_foreign(i)) own.push_back(i);
  return own;
}

std::vector<size_t> relay_index::foreign_relays_of(const std::string& port) const {
  std::vector<size_t> foreign;
  for (size_t i : all_relays_of(port))
    if (is_foreign(i)) foreign.push_back(i);
  return foreign;
}

std::vector<size_t> relay_index::all_relays_of(const std::string& port) const {
  // Digit-only ports use the prebuilt map. Any other text scans the whole listing with
  // entry_matches_relay.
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
