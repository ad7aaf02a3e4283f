#include "state/config_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "state/forwarding_fields.h"
#include "sys/clock.h"
#include "sys/console.h"
#include "sys/file_io.h"
#include "sys/never_destroyed.h"
#include "sys/process_table.h"

namespace portfwd {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The last document written and the identity of the file it went to, so a
// save of the same document over an untouched file can be skipped.
struct last_write {
  std::string document;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  timespec modified{};
};
last_write& last_written GUARDED_BY(table_lock) = never_destroyed<last_write>();

// Set after a restore that could not read the file whole: the next save keeps
// the file aside first.
bool keep_aside_before_save GUARDED_BY(table_lock) = false;

constexpr size_t kKeptAsideCopies = 10;

mutex note_lock;
std::optional<load_failure_note>& failure_note GUARDED_BY(note_lock) =
    never_destroyed<std::optional<load_failure_note>>();

// Traffic-only saves: when the last was made, and whether one is owed.
std::chrono::steady_clock::time_point last_traffic_save GUARDED_BY(table_lock){};
bool save_owed GUARDED_BY(table_lock) = false;
// When the owed save falls due, in steady-clock ticks (0: none owed); read
// without the lock by the flusher.
std::atomic<std::int64_t> owed_due_ticks{0};
// The last save failed: the table holds changes the file does not.
bool last_save_failed GUARDED_BY(table_lock) = false;
// The same, and the failures so far, for readers without the lock.
std::atomic<bool> save_failing{false};
std::atomic<std::uint64_t> save_failures{0};

// Since when the saves have failed (none while they succeed).  Each failure
// owes the save again, tried after as long as the failures have lasted, at
// least 5 s and at most a minute: a disk that fills up and is freed again
// gets the table without anyone asking, and a disk that stays full costs a
// console line a minute.
std::optional<monotonic_time> failing_since GUARDED_BY(table_lock);
constexpr std::chrono::seconds kLongestSaveRetry{60};

void note_save(bool failed) REQUIRES(table_lock) {
  last_save_failed = failed;
  save_failing = failed;
  if (!failed) {
    failing_since.reset();
    return;
  }
  ++save_failures;
  monotonic_time now = monotonic_now();
  if (!failing_since) failing_since = now;
  auto wait = std::clamp<std::chrono::steady_clock::duration>(now - *failing_since,
                                                              kTrafficSaveInterval, kLongestSaveRetry);
  save_owed = true;
  owed_due_ticks = (std::chrono::steady_clock::now() + wait).time_since_epoch().count();
}

// Renames the unreadable file out of the way.  Returns the failure text, empty
// on success (or when there is no file to keep).
std::string keep_unreadable_file_aside() REQUIRES(table_lock) {
  kept_aside kept = keep_file_aside(CONFIG_FILE, kKeptAsideCopies);
  if (!kept.failure.empty()) return kept.failure;
  if (kept.name.empty()) return {};
  print_line("无法加载的配置已保留为 " + kept.name);
  {
    mutex_lock lock(note_lock);
    if (failure_note) failure_note->kept_as = kept.name;
  }
  for (const std::string& name : kept.removed) print_line("已删除较早的无法加载的配置: " + name);
  return {};
}

bool file_unchanged_since_last_write(const std::string& document) REQUIRES(table_lock) {
  if (last_written.size < 0 || document != last_written.document) return false;
  struct stat st;
  if (::stat(CONFIG_FILE, &st) != 0) return false;
  // A directory that has become unwritable gets the real attempt, and so its
  // failure line.
  if (::access(".", W_OK) != 0) return false;
  return st.st_dev == last_written.device && st.st_ino == last_written.inode &&
         st.st_size == last_written.size && st.st_mtim.tv_sec == last_written.modified.tv_sec &&
         st.st_mtim.tv_nsec == last_written.modified.tv_nsec;
}

bool is_plain_count(const std::string& text) {
  if (text.empty() || text.size() > 9 || text.front() == '0') return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

long long convert_port_text(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  size_t pos = begin;
  bool negative = false;
  if (pos < end && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  if (pos == end) throw port_conversion_error("端口不是十进制整数: '" + text + "'");
  long long value = 0;
  for (; pos < end; ++pos) {
    char c = text[pos];
    if (c < '0' || c > '9' || value > (9223372036854775807LL - (c - '0')) / 10)
      throw port_conversion_error("端口不是十进制整数: '" + text + "'");
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

nlohmann::ordered_json config_element(const std::string& key, const forwarding_info& info) {
  nlohmann::ordered_json item;
  for (const field_description& f : forwarding_fields()) {
    std::string text = field_text(f, key, info);
    if (f.optional && text.empty()) continue;  // a forwarding without them is written as ever
    if (f.kind == field_kind::local_port || f.kind == field_kind::port)
      item[f.member] = convert_port_text(text);
    else if (f.total)
      item[f.member] = info.*f.total;
    else if (f.kind == field_kind::max_connections && is_plain_count(text))
      item[f.member] = std::stoll(text);
    else
      item[f.member] = text;
  }
  return item;
}

std::string render_config_document(const forwarding_table& table) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& [key, info] : table) list.push_back(config_element(key, info));
  nlohmann::ordered_json doc;
  doc["forwardings"] = std::move(list);
  return doc.dump(4, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

size_t config_document_size(const forwarding_table& table,
                            const std::vector<table_change>& changes) {
  // A document of n elements is its envelope, each element as it is written
  // at its nesting level (8 spaces in), and ",\n" between elements; each
  // element is measured alone, in a document of its own.
  auto one_element_document = [](const nlohmann::ordered_json& element) {
    nlohmann::ordered_json doc;
    doc["forwardings"] = nlohmann::ordered_json::array({element});
    return doc.dump(4, ' ', true, nlohmann::ordered_json::error_handler_t::replace).size();
  };
  static const size_t envelope =
      one_element_document(nlohmann::ordered_json::object()) - std::string("        {}").size();
  size_t elements = 0, size = envelope;
  auto add = [&](const std::string& k, const forwarding_info& info) {
    size += one_element_document(config_element(k, info)) - envelope;
    ++elements;
  };
  std::vector<bool> seen(changes.size(), false);
  for (const auto& [k, info] : table) {
    const forwarding_info* record = &info;
    for (size_t c = 0; c < changes.size(); ++c)
      if (changes[c].key == k) {
        seen[c] = true;
        record = changes[c].replacement;
      }
    if (record) add(k, *record);
  }
  for (size_t c = 0; c < changes.size(); ++c)
    if (!seen[c] && changes[c].replacement) add(changes[c].key, *changes[c].replacement);
  if (elements == 0) return render_config_document({}).size();
  return size + 2 * (elements - 1);
}

save_record config_save_record() { return {save_failing.load(), save_failures.load()}; }

std::string save_config_to_json() {
  const forwarding_table& table = running_socats;
  std::string document = render_config_document(table);
  save_owed = false;
  owed_due_ticks = 0;
  if (keep_aside_before_save) {
    std::string failure = keep_unreadable_file_aside();
    if (!failure.empty()) {
      print_line("保存配置失败: " + failure);
      note_save(true);
      return failure;
    }
    keep_aside_before_save = false;
  } else if (file_unchanged_since_last_write(document)) {
    note_save(false);
    return {};
  }
  file_replace written = replace_file_atomically(CONFIG_FILE, document);
  if (!written.failure.empty()) {
    print_line("保存配置失败: " + written.failure);
    note_save(true);
    return written.failure;
  }
  note_save(false);
  if (!written.directory_sync_failure.empty())
    print_line("配置已保存，但目录同步失败: " + written.directory_sync_failure);
  last_written.document = std::move(document);
  last_written.device = written.written.st_dev;
  last_written.inode = written.written.st_ino;
  last_written.size = written.written.st_size;
  last_written.modified = written.written.st_mtim;
  return {};
}

void note_config_load(bool trouble, const std::optional<std::string>& failure) {
  keep_aside_before_save = trouble;
  mutex_lock lock(note_lock);
  if (failure)
    failure_note = load_failure_note{*failure, {}};
  else
    failure_note.reset();
}

std::optional<load_failure_note> last_load_failure() {
  mutex_lock lock(note_lock);
  return failure_note;
}

void save_traffic_totals() {
  auto now = std::chrono::steady_clock::now();
  if (now - last_traffic_save >= kTrafficSaveInterval) {
    last_traffic_save = now;
    save_config_to_json();
    return;
  }
  if (!save_owed) {
    save_owed = true;
    owed_due_ticks = (last_traffic_save + kTrafficSaveInterval).time_since_epoch().count();
  }
}

void flush_owed_save() {
  if (!save_owed) return;
  last_traffic_save = std::chrono::steady_clock::now();
  save_config_to_json();
}

std::string save_what_is_owed() {
  if (!save_owed && !last_save_failed) return {};
  last_traffic_save = std::chrono::steady_clock::now();
  return save_config_to_json();
}

void start_owed_save_timer() {
  std::thread([] {
    for (;;) {
      std::optional<std::chrono::steady_clock::time_point> due = owed_save_due();
      if (!due) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        continue;
      }
      std::this_thread::sleep_until(*due);
      // A failed save meanwhile may have put the next try later.
      due = owed_save_due();
      if (!due || *due > std::chrono::steady_clock::now()) continue;
      table_guard lock;
      // A save made meanwhile paid what was owed.
      try {
        flush_owed_save();
      } catch (const std::exception&) {
        // A port that is not a decimal integer; the next request's save
        // reports it.
      }
    }
  }).detach();
}

std::optional<std::chrono::steady_clock::time_point> owed_save_due() {
  std::int64_t ticks = owed_due_ticks.load();
  if (ticks == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
}

void remove_stale_temporaries() {
  for (const std::string& name : remove_stale_replacements(CONFIG_FILE))
    print_line("已删除残留的临时文件: " + name);
}

}  // namespace portfwd
