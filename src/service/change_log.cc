/*
 * Builds one size-bounded JSON line per change, appends it to a rotating log, and reads the newest
 * whole lines back as JSON. log_lock serializes appends against reads, so a rotation never runs
 * while the files are read; console output stays outside the lock. Values are cut first, and whole
 * members are dropped only if the line is still too long.
 */
#include "service/change_log.h"

#include <atomic>

#include "sys/clock.h"
#include "sys/console.h"
#include "sys/file_io.h"
#include "sys/thread_annotations.h"
#include "sys/utf8.h"

namespace portfwd {
namespace {

constexpr size_t kRotateAt = 1024 * 1024;
constexpr int kKeptFiles = 3;
// How far back /changes reads for its whole entries, at most.
constexpr size_t kReadBackLimit = 16 * 1024 * 1024;

mutex log_lock;
// Set by the first failed append and cleared by the next success, so a run of failures prints one
// console line.
std::atomic<bool> failure_reported{false};

// Every string in the value cut to kChangeValueBytes (as valid UTF-8).
nlohmann::ordered_json cut_values(const nlohmann::ordered_json& value) {
  if (value.is_string()) return cut_utf8(repair_utf8(value.get<std::string>()), kChangeValueBytes);
  // Arrays, numbers and other non-object values pass through unchanged; object keys are cut to 64
  // bytes, and two keys alike in those bytes end as one, the later value kept.
  if (!value.is_object()) return value;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [k, v] : value.items()) out[cut_utf8(repair_utf8(k), 64)] = cut_values(v);
  return out;
}

}  // namespace

std::string change_line(const nlohmann::ordered_json& entry) {
  nlohmann::ordered_json cut = nlohmann::ordered_json::object();
  // Top-level keys are kept whole; only their values are cut.
  for (const auto& [k, v] : entry.items()) cut[k] = cut_values(v);
  auto text = [](const nlohmann::ordered_json& j) {
    // Invalid UTF-8 still left is replaced instead of throwing.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  };
  std::string line = text(cut);
  // Still too long (many long fields): the request's fields and the old
  // ones give way, in that order, each marked as left out.
  for (const char* member : {"fields", "before"}) {
    if (line.size() <= kChangeLineBytes) break;
    if (!cut.contains(member)) continue;
    cut[member] = {{"omitted", true}};
    line = text(cut);
  }
  return line;
}

void record_change(const change_origin& origin, const std::string& operation,
                   const nlohmann::ordered_json& fields, const nlohmann::ordered_json& before,
                   const std::string& outcome, const std::string& message) {
  nlohmann::ordered_json entry;
  entry["time"] = utc_text(::time(nullptr), "%Y-%m-%dT%H:%M:%SZ");
  entry["client"] = origin.client_address;
  if (!origin.actor.empty()) entry["actor"] = origin.actor;
  entry["operation"] = operation;
  entry["fields"] = fields;
  if (before.is_object() && !before.empty()) entry["before"] = before;
  entry["outcome"] = outcome;
  entry["message"] = message;
  std::string line = change_line(entry);
  std::string failure;
  {
    mutex_lock lock(log_lock);
    failure = append_line_rotating(CHANGES_FILE, line, kRotateAt, kKeptFiles);
  }
  if (!failure.empty() && !failure_reported.exchange(true))
    print_line("无法写入修改记录: " + failure);
  if (failure.empty()) failure_reported = false;
}

nlohmann::ordered_json recent_changes(size_t n) {
  std::vector<std::string> lines;
  {
    mutex_lock lock(log_lock);
    // The rotated copies sit beside the file's target (file_io.h).
    const std::string target = replacement_target(CHANGES_FILE);
    std::vector<std::string> files{target};
    for (int k = 1; k <= kKeptFiles; ++k) files.push_back(target + "." + std::to_string(k));
    lines = last_whole_lines(files, n, kReadBackLimit);
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const std::string& line : lines) {
    // Parsed without exceptions: a damaged or non-object line is skipped, so fewer than n entries
    // may come back.
    nlohmann::ordered_json entry = nlohmann::ordered_json::parse(line, nullptr, false);
    if (!entry.is_discarded() && entry.is_object()) out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace portfwd
