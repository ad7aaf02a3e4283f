#include "state/config_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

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

// Removes the oldest kept-aside copies beyond the limit.  Their names carry
// a UTC stamp, so name order is age order.
void prune_kept_aside_copies(const std::string& target) REQUIRES(table_lock) {
  const std::string dir = directory_of(target);
  const std::string prefix = base_name_of(target) + ".broken-";
  std::vector<std::string> copies;
  for (const std::string& name : directory_entries(dir))
    if (name.compare(0, prefix.size(), prefix) == 0) copies.push_back(name);
  if (copies.size() <= kKeptAsideCopies) return;
  std::sort(copies.begin(), copies.end());
  for (size_t i = 0; i + kKeptAsideCopies < copies.size(); ++i)
    if (::unlink((dir + "/" + copies[i]).c_str()) == 0)
      print_line("已删除较早的无法加载的配置: " + copies[i]);
}

// Renames the unreadable file out of the way.  Returns the failure text, empty
// on success (or when there is no file to keep).
std::string keep_unreadable_file_aside() REQUIRES(table_lock) {
  const std::string target = replacement_target(CONFIG_FILE);
  struct stat st;
  if (::lstat(target.c_str(), &st) != 0) return {};
  std::string kept = target + ".broken-" + utc_stamp();
  for (int n = 1; ::lstat(kept.c_str(), &st) == 0; ++n)
    kept = target + ".broken-" + utc_stamp() + "-" + std::to_string(n);
  if (::rename(target.c_str(), kept.c_str()) != 0)
    return "无法保留无法加载的 " + std::string(CONFIG_FILE) + ": " + std::strerror(errno);
  print_line("无法加载的配置已保留为 " + base_name_of(kept));
  {
    mutex_lock lock(note_lock);
    if (failure_note) failure_note->kept_as = base_name_of(kept);
  }
  prune_kept_aside_copies(target);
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

std::string render_config_document(const forwarding_table& table) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& [key, info] : table) {
    nlohmann::ordered_json item;
    item["protocol"] = info.protocol;
    item["local_port"] = convert_port_text(key);
    item["remote_host"] = info.remote_host;
    item["remote_port"] = convert_port_text(info.remote_port);
    item["status"] = info.status;
    item["latency"] = info.latency;
    item["traffic_in_total"] = info.traffic_in_total;
    item["traffic_out_total"] = info.traffic_out_total;
    // Only what is set: a forwarding without them is written as ever.
    for (const auto& [member, value] : optional_members(info)) {
      if (std::string(member) == "max_connections" && is_plain_count(*value))
        item[member] = std::stoll(*value);
      else
        item[member] = *value;
    }
    list.push_back(std::move(item));
  }
  nlohmann::ordered_json doc;
  doc["forwardings"] = std::move(list);
  return doc.dump(4, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

std::string save_config_to_json() {
  const forwarding_table& table = running_socats;
  std::string document = render_config_document(table);
  save_owed = false;
  if (keep_aside_before_save) {
    std::string failure = keep_unreadable_file_aside();
    if (!failure.empty()) {
      print_line("保存配置失败: " + failure);
      return failure;
    }
    keep_aside_before_save = false;
  } else if (file_unchanged_since_last_write(document)) {
    return {};
  }
  file_replace written = replace_file_atomically(CONFIG_FILE, document);
  if (!written.failure.empty()) {
    print_line("保存配置失败: " + written.failure);
    return written.failure;
  }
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
  save_owed = true;
}

void flush_owed_save() {
  if (!save_owed) return;
  last_traffic_save = std::chrono::steady_clock::now();
  save_config_to_json();
}

void remove_stale_temporaries() {
  for (const std::string& name : remove_stale_replacements(CONFIG_FILE))
    print_line("已删除残留的临时文件: " + name);
}

}  // namespace portfwd
