// Forwarding table: every forwarding the program knows, in memory.
//
// running_socats maps the local port, as text, to one forwarding_info.  It
// keeps insertion order, and every walk over it (the file, the page, the
// traffic report, the shutdown) follows that order: a new key goes to the end,
// assigning to an existing key replaces the record in its position, removing a
// key and adding it again puts it at the end.
//
// table_lock guards every read and change of running_socats and every write of
// config.json.  It is not re-entrant: functions marked REQUIRES(table_lock)
// expect their caller to hold it, functions marked EXCLUDES(table_lock) take
// it themselves.  Both objects live until the process ends (never destroyed),
// so refresh and connection threads still running at exit find them intact.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sys/thread_annotations.h"

namespace portfwd {

struct forwarding_info {
  std::string protocol;     // "tcp" or "udp"; a restored record keeps what was stored
  std::string remote_host;  // as the client sent it
  std::string remote_port;  // as the client sent it, or the stored number in decimal
  std::string status;       // "running" or "stopped"
  std::string latency;      // "N/A", "Checking..." or "<n>ms"
  std::uint64_t traffic_in_total = 0;
  std::uint64_t traffic_out_total = 0;
  // The relay's counters at the previous traffic reading: both present or
  // both absent, and never written to config.json.
  std::optional<std::uint64_t> last_traffic_in;
  std::optional<std::uint64_t> last_traffic_out;
  // Optional, empty when unset, and then absent from the file and the
  // replies: a name (at most 64 characters) and a note (at most 500) for
  // people; where the relay listens (one IPv4 address of the host), whom it
  // lets in (an IPv4 address or CIDR range) and how many TCP connections it
  // keeps open at once (1 to 10000), as text.
  std::string name;
  std::string note;
  std::string bind_address;
  std::string allow_from;
  std::string max_connections;
  // Memory only, never in a reply or the file: changes whenever the record's
  // relay is started or ended (create, update, stop, resume, restore), so a
  // status refresh begun before such a change does not write its stale
  // findings over it.
  std::uint64_t relay_generation = next_relay_generation();

  static std::uint64_t next_relay_generation();
};

// An insertion-ordered map from local port text to forwarding_info.
class forwarding_table {
 public:
  using entry = std::pair<std::string, forwarding_info>;

  forwarding_table() = default;
  forwarding_table(const forwarding_table& other)
      : entries_(other.entries_), version_(other.version_.load()) {}
  forwarding_table& operator=(const forwarding_table& other) {
    entries_ = other.entries_;
    version_ = other.version_.load();
    return *this;
  }

  // Every non-const access counts as a change (the caller may write through
  // what it gets), so version() tells cached views when to rebuild.
  forwarding_info* find(std::string_view key);
  const forwarding_info* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Position of the key in table order, or none.
  std::optional<size_t> position(std::string_view key) const;

  // Replaces in place when the key is present, else appends.
  void assign(std::string key, forwarding_info info);
  // Puts the entry at `index` (clamped to the end); the key must be absent.
  void insert_at(size_t index, std::string key, forwarding_info info);
  bool erase(std::string_view key);
  void clear() {
    ++version_;
    entries_.clear();
  }
  // Changes whenever the table may have changed; an atomic, so it can be
  // compared without the lock (current_table_version).
  std::uint64_t version() const { return version_.load(); }
  // The record at a position in table order, for changing it in place.
  forwarding_info& record_at(size_t index) {
    ++version_;
    return entries_[index].second;
  }
  const entry& entry_at(size_t index) const { return entries_[index]; }

  std::vector<std::string> keys() const;
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() {
    ++version_;
    return entries_.begin();
  }
  auto end() { return entries_.end(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<entry> entries_;
  std::atomic<std::uint64_t> version_{0};
};

extern mutex table_lock;
extern forwarding_table& running_socats GUARDED_BY(table_lock);

// The JSON view of running_socats as compact text, published each time
// table_lock is released after a change (table_guard), so the list can be
// answered without waiting for the lock.  Readers compare its version with
// current_table_version(): when they differ the table has changed since, and
// only then does a reader take the lock.
struct table_view {
  std::uint64_t version = ~0ULL;
  std::shared_ptr<const std::string> text;
  // The table itself as it was published, for readers that answer from it
  // while another holds the lock.
  std::shared_ptr<const forwarding_table> table;
};
table_view published_table_view();
std::uint64_t current_table_version();
// Publishes the view of the table as it is now, when it changed since the
// last one.
void publish_table_view() REQUIRES(table_lock);

// True while a restore (a page load, the startup) rebuilds the table: the
// reads answered from the last published view say so.
bool reload_in_progress();

// Takes table_lock for a read: at once or not at all during a reload;
// otherwise waiting up to 100 ms, so a refresh's brief write does not make
// a read answer from an older view, but a launch's 0.5 s check or a
// termination's grace does.
bool try_lock_table_for_reading() TRY_ACQUIRE(true, table_lock);
// Marks a reload for its scope.
class reload_marker {
 public:
  reload_marker();
  ~reload_marker();
  reload_marker(const reload_marker&) = delete;
  reload_marker& operator=(const reload_marker&) = delete;
};

// Holds table_lock for its scope and publishes the view when it lets go.
// Every service operation takes the lock through one.
//
// The read routes never wait behind a reload or a termination's grace: they
// take the lock through try_lock_table_for_reading and answer from the last
// published view when they do not get it:
//   if (try_lock_table_for_reading()) { table_guard lock(std::adopt_lock); ... }
class SCOPED_CAPABILITY table_guard {
 public:
  table_guard() ACQUIRE(table_lock) { table_lock.lock(); }
  // Takes over a lock the caller already holds (after a try_lock).
  explicit table_guard(std::adopt_lock_t) REQUIRES(table_lock) {}
  ~table_guard() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    publish_table_view();
    table_lock.unlock();
  }
  table_guard(const table_guard&) = delete;
  table_guard& operator=(const table_guard&) = delete;
};

// The optional text fields that are set, by their member names, in the
// record's order.
std::vector<std::pair<const char*, const std::string*>> optional_members(
    const forwarding_info& info);

// The JSON view: one member per key in table order, each an object of the
// record's present fields.
nlohmann::ordered_json record_to_json(const forwarding_info& info);
nlohmann::ordered_json table_to_json(const forwarding_table& table);

}  // namespace portfwd
