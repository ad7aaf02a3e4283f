/*
 * Splits a port's own relays (relays_of, so other running instances' are left out) into started
 * ones and the rest. A relay is started when its parent pid is not among those relays. Each public
 * call redoes the split and reads every relay's stat again, so results follow /proc at call time.
 */
#include "relay/relay_family.h"

#include <algorithm>
#include <unordered_set>

#include "sys/process_table.h"

namespace portfwd {
namespace {

struct family_order {
  std::vector<size_t> started;  // newest first
  std::vector<size_t> others;   // ascending pid
};

family_order order_family(const relay_index& index, const std::string& port) {
  family_order order;
  std::vector<size_t> relays = index.relays_of(port);
  const std::vector<process_entry>& listing = index.listing();
  std::unordered_set<pid_t> members;
  // The parent test looks only at this port's relays, so a relay whose parent relays another port
  // still counts as started.
  for (size_t i : relays) members.insert(listing[i].pid);
  std::vector<std::pair<std::uint64_t, size_t>> started;
  for (size_t i : relays) {
    // A stat that cannot be read, as for a process gone since the listing, puts the relay among
    // the others.
    std::optional<process_stat> st = read_process_stat(listing[i].pid);
    if (st && !members.count(st->parent))
      started.emplace_back(st->start_ticks, i);
    else
      order.others.push_back(i);
  }
  // Newest first; positions follow pid order, so a tie goes to the higher pid.
  std::sort(started.begin(), started.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second > b.second;
  });
  for (const auto& s : started) order.started.push_back(s.second);
  return order;
}

}  // namespace

std::vector<size_t> relays_started_first(const relay_index& index, const std::string& port) {
  family_order order = order_family(index, port);
  order.started.insert(order.started.end(), order.others.begin(), order.others.end());
  return order.started;
}

std::optional<size_t> current_relay(const relay_index& index, const std::string& port) {
  family_order order = order_family(index, port);
  if (order.started.empty()) return std::nullopt;
  return order.started.front();
}

std::vector<size_t> relay_children(const relay_index& index, const std::string& port) {
  return order_family(index, port).others;
}

}  // namespace portfwd
