/*
 * Keeps the forwarding records in a vector of key and record pairs searched linearly, so table
 * order is insertion order, and bumps an atomic version on every non-const access.
 * publish_table_view turns the table into compact JSON text plus a copy of the table under a
 * separate view_lock, so readers can fetch that snapshot without table_lock. A shared count of
 * running reloads decides whether try_lock_table_for_reading waits for table_lock or gives up at
 * once. The JSON builders walk forwarding_fields() through member pointers, writing each record's
 * fields in their declared order.
 */
#include "state/forwarding_table.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "state/forwarding_fields.h"
#include "sys/never_destroyed.h"
#include "sys/thread_annotations.h"

namespace portfwd {

mutex table_lock;
forwarding_table& running_socats = never_destroyed<forwarding_table>();

std::uint64_t forwarding_info::next_relay_generation() {
  // Starts at 1 and the post-increment hands out the old value, so generations run 1, 2, 3 and
  // none is zero; the atomic keeps records created on different threads from sharing one.
  static std::atomic<std::uint64_t> counter{1};
  return counter++;
}

forwarding_info* forwarding_table::find(std::string_view key) {
  ++version_;
  for (auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

const forwarding_info* forwarding_table::find(std::string_view key) const {
  for (const auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

std::optional<size_t> forwarding_table::position(std::string_view key) const {
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].first == key) return i;
  return std::nullopt;
}

void forwarding_table::assign(std::string key, forwarding_info info) {
  ++version_;
  // Going through the non-const find bumps version_ a second time; the version is only compared
  // for equality, so the size of the step does not matter.
  if (forwarding_info* existing = find(key)) {
    *existing = std::move(info);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(info));
}

void forwarding_table::insert_at(size_t index, std::string key, forwarding_info info) {
  ++version_;
  // An index past the end appends: with 3 entries, insert_at(7, ...) puts the entry at position 3.
  index = std::min(index, entries_.size());
  entries_.emplace(entries_.begin() + static_cast<std::ptrdiff_t>(index), std::move(key),
                   std::move(info));
}

bool forwarding_table::erase(std::string_view key) {
  ++version_;
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const entry& e) { return e.first == key; });
  // An absent key answers false, but version_ has already been bumped above.
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

std::vector<std::string> forwarding_table::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}

namespace {

// The published view, behind a lock of its own that is held only to copy the
// pointer (never table_lock, never while building the text).
mutex view_lock;
table_view& published_view GUARDED_BY(view_lock) = never_destroyed<table_view>();

}  // namespace

table_view published_table_view() {
  mutex_lock lock(view_lock);
  // Returns a copy of the struct; its shared_ptrs keep the text and table alive for the caller
  // even after a later publish replaces them.
  return published_view;
}

std::uint64_t current_table_version() NO_THREAD_SAFETY_ANALYSIS {
  // The reference never changes, and the version is an atomic.
  return running_socats.version();
}

void publish_table_view() {
  // A const reference selects the const find and begin, which leave version_ alone, so building
  // the view does not change the version it is stamped with.
  const forwarding_table& table = running_socats;
  std::uint64_t version = table.version();
  {
    mutex_lock lock(view_lock);
    // Nothing changed since the last publish, so nothing is rebuilt; a default view has no text,
    // so the first call always builds.
    if (published_view.text && published_view.version == version) return;
  }
  // Built outside view_lock, so readers fetching the view are not held up by serialization;
  // error_handler_t::replace substitutes invalid UTF-8 instead of throwing.
  auto text = std::make_shared<const std::string>(
      table_to_json(table).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  // The copy carries the table's version, matching the version the text is stamped with.
  auto copy = std::make_shared<const forwarding_table>(table);
  mutex_lock lock(view_lock);
  published_view.version = version;
  published_view.text = std::move(text);
  published_view.table = std::move(copy);
}

namespace {
std::atomic<int> reloads_running{0};
}  // namespace

bool reload_in_progress() { return reloads_running.load() > 0; }

bool try_lock_table_for_reading() NO_THREAD_SAFETY_ANALYSIS {
  if (table_lock.try_lock()) return true;
  // During a reload the wait could be long, so the read gives up at once and the caller answers
  // from the published view.
  if (reload_in_progress()) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  // Retries about once a millisecond, so roughly 100 attempts before returning false.
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (table_lock.try_lock()) return true;
    if (reload_in_progress()) return false;
  }
  return false;
}
reload_marker::reload_marker() { ++reloads_running; }
reload_marker::~reload_marker() { --reloads_running; }

std::vector<std::pair<const char*, const std::string*>> optional_members(
    const forwarding_info& info) {
  std::vector<std::pair<const char*, const std::string*>> set;
  for (const field_description& f : forwarding_fields())
    if (f.optional && !(info.*f.text).empty()) set.emplace_back(f.member, &(info.*f.text));
  return set;
}

nlohmann::ordered_json record_to_json(const forwarding_info& info) {
  nlohmann::ordered_json j;
  for (const field_description& f : forwarding_fields()) {
    if (f.kind == field_kind::local_port) continue;  // the key names the record
    if (f.total) {
      j[f.member] = info.*f.total;
      // The last readings follow the totals (memory only, never in the file).
      if (f.total == &forwarding_info::traffic_out_total && info.last_traffic_in &&
          info.last_traffic_out) {
        j["last_traffic_in"] = *info.last_traffic_in;
        j["last_traffic_out"] = *info.last_traffic_out;
      }
    } else if (!f.optional || !(info.*f.text).empty()) {
      j[f.member] = info.*f.text;
    }
  }
  return j;
}

nlohmann::ordered_json table_to_json(const forwarding_table& table) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Keys are unique, so append to the ordered map's storage directly rather
  // than through operator[], which searches it linearly.
  auto& members = j.get_ref<nlohmann::ordered_json::object_t&>();
  members.reserve(table.size());
  using storage = std::vector<nlohmann::ordered_json::object_t::value_type>;
  for (const auto& [key, info] : table)
    static_cast<storage&>(members).emplace_back(key, record_to_json(info));
  return j;
}

}  // namespace portfwd
