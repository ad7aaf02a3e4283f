#include "service/change_log.h"

#include <atomic>

#include "sys/clock.h"
#include "sys/console.h"
#include "sys/file_io.h"
#include "sys/thread_annotations.h"

namespace portfwd {
namespace {

constexpr size_t kRotateAt = 1024 * 1024;
constexpr int kKeptFiles = 3;

mutex log_lock;
std::atomic<bool> failure_reported{false};

}  // namespace

void record_change(const change_origin& origin, const std::string& operation,
                   const nlohmann::ordered_json& fields, const std::string& outcome,
                   const std::string& message) {
  nlohmann::ordered_json entry;
  entry["time"] = utc_text(::time(nullptr), "%Y-%m-%dT%H:%M:%SZ");
  entry["client"] = origin.client_address;
  entry["operation"] = operation;
  entry["fields"] = fields;
  entry["outcome"] = outcome;
  entry["message"] = message;
  std::string line = entry.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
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
    lines = last_lines(CHANGES_FILE, n, 256 * 1024);
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::parse(*it, nullptr, false);
    if (!entry.is_discarded() && entry.is_object()) out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace portfwd
