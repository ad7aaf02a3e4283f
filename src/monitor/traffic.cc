#include "monitor/traffic.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "relay/relay_baseline.h"
#include "relay/relay_family.h"
#include "relay/relay_index.h"
#include "state/config_file.h"

namespace portfwd {
namespace {

nlohmann::ordered_json formatted_totals(const forwarding_info& info) {
  nlohmann::ordered_json j;
  j["traffic_in_total"] = format_bytes(info.traffic_in_total);
  j["traffic_out_total"] = format_bytes(info.traffic_out_total);
  return j;
}

}  // namespace

std::string format_bytes(std::uint64_t n) {
  static constexpr double kKiB = 1024.0, kMiB = 1048576.0, kGiB = 1073741824.0;
  double value;
  const char* unit;
  if (n < 1024) return std::to_string(n) + " B";
  if (n < 1048576ULL) {
    value = static_cast<double>(n) / kKiB;
    unit = "KB";
  } else if (n < 1073741824ULL) {
    value = static_cast<double>(n) / kMiB;
    unit = "MB";
  } else {
    value = static_cast<double>(n) / kGiB;
    unit = "GB";
  }
  // printf rounds the exact binary value, ties to even, as wanted.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f %s", value, unit);
  return buf;
}

std::optional<io_counters> read_relay_counters(pid_t relay_pid) {
  // Reaping a child adds its counters to the relay's, and only then takes it
  // off the child list.  A child reaped during the reading could so be in
  // neither or in both, and the clamp would turn a dip into counting it
  // twice.  So the child list is read first: a child not on it is either in
  // the relay's counters already or new since, never read before.  A child
  // on it is read whole when it was neither gone nor already being reaped
  // ('X', set before its counters move) and the relay's counters did not
  // change across the reading.  A relay without children is whole at once,
  // however busy it is itself; one that stays unsettled gives no reading
  // this time.
  auto read_own = [relay_pid] {
    std::optional<io_counters> own = read_io_counters(relay_pid);
    if (!own) forget_relay_baseline(relay_pid);
    return own;
  };
  constexpr int kAttempts = 4;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::vector<pid_t> children = read_child_pids(relay_pid);
    std::optional<io_counters> own = read_own();
    if (!own) return std::nullopt;
    io_counters sum = *own;
    if (auto base = relay_baseline(relay_pid)) {
      sum.read_chars -= std::min(sum.read_chars, base->read_chars);
      sum.written_chars -= std::min(sum.written_chars, base->written_chars);
    }
    if (children.empty()) return sum;
    bool settled = true;
    for (pid_t child : children) {
      std::optional<io_counters> c = read_io_counters(child);
      std::optional<process_stat> st = read_process_stat(child);
      if (!c || !st || st->state == 'X') {
        settled = false;
        break;
      }
      sum.read_chars += c->read_chars;
      sum.written_chars += c->written_chars;
    }
    if (!settled) continue;
    std::optional<io_counters> again = read_own();
    if (!again) return std::nullopt;
    if (again->read_chars == own->read_chars && again->written_chars == own->written_chars)
      return sum;
  }
  return std::nullopt;
}

void apply_traffic_reading(forwarding_info& info, const io_counters& reading) {
  if (info.last_traffic_in && info.last_traffic_out) {
    if (reading.read_chars > *info.last_traffic_in)
      info.traffic_in_total += reading.read_chars - *info.last_traffic_in;
    if (reading.written_chars > *info.last_traffic_out)
      info.traffic_out_total += reading.written_chars - *info.last_traffic_out;
  } else {
    info.traffic_in_total += reading.read_chars;
    info.traffic_out_total += reading.written_chars;
  }
  info.last_traffic_in = reading.read_chars;
  info.last_traffic_out = reading.written_chars;
}

namespace {

bool same_traffic(const forwarding_info& a, const forwarding_info& b) {
  return a.traffic_in_total == b.traffic_in_total && a.traffic_out_total == b.traffic_out_total &&
         a.last_traffic_in == b.last_traffic_in && a.last_traffic_out == b.last_traffic_out;
}

}  // namespace

bool update_traffic_totals(const std::string* only, nlohmann::ordered_json* traffic_data) {
  using storage = std::vector<nlohmann::ordered_json::object_t::value_type>;
  storage* members = nullptr;
  if (traffic_data) {
    *traffic_data = nlohmann::ordered_json::object();
    members = &static_cast<storage&>(traffic_data->get_ref<nlohmann::ordered_json::object_t&>());
  }
  // Table keys are unique, so members are appended directly.
  auto set_member = [&](const std::string& port, const forwarding_info& info) {
    if (members) members->emplace_back(port, formatted_totals(info));
  };
  std::vector<process_entry> listing;
  std::optional<relay_index> index;
  bool changed = false;
  // Read through a const view: only a reading that changes a record counts
  // as a change of the table (record_at), so an idle poll leaves the
  // published list current.
  const forwarding_table& table = running_socats;
  for (size_t position = 0; position < table.size(); ++position) {
    const auto& [port, info] = table.entry_at(position);
    if (only && port != *only) continue;
    if (info.status != "running") {
      set_member(port, info);
      continue;
    }
    if (!index) {
      listing = scan_processes();
      index.emplace(listing);
    }
    // The current relay's family carries the traffic; a connection process
    // is never read in its place.
    std::optional<size_t> current = current_relay(*index, port);
    if (!current) continue;  // no relay: no member
    std::optional<io_counters> reading = read_relay_counters(listing[*current].pid);
    if (!reading) {
      // Gone since the listing: the stored totals.
      set_member(port, info);
      continue;
    }
    forwarding_info updated = info;
    apply_traffic_reading(updated, *reading);
    if (!same_traffic(updated, info)) {
      changed = changed || updated.traffic_in_total != info.traffic_in_total ||
                updated.traffic_out_total != info.traffic_out_total;
      running_socats.record_at(position) = updated;
    }
    set_member(port, updated);
  }
  return changed;
}

nlohmann::ordered_json get_forwarding_traffic() {
  nlohmann::ordered_json traffic_data;
  update_traffic_totals(nullptr, &traffic_data);
  save_traffic_totals();
  return traffic_data;
}

void read_traffic_before_ending(const std::string& local_port) {
  try {
    update_traffic_totals(&local_port, nullptr);
  } catch (const std::exception&) {
    // Counters that may not be read (another user's relay): the totals stay.
  }
}

void read_all_traffic_before_ending() {
  try {
    if (update_traffic_totals(nullptr, nullptr)) save_traffic_totals();
  } catch (const std::exception&) {
  }
}

}  // namespace portfwd
