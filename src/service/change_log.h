// The change history: changes.log beside config.json, one JSON line for
// every change asked for through the API, whatever its outcome:
//
//   {"time": "2026-12-16T22:57:34Z", "client": "127.0.0.1",
//    "operation": "update_forwarding", "fields": {...}, "before": {...},
//    "outcome": "success", "message": "..."}
//
// "fields" are what the request sent, "before" (update, annotate) what the
// forwarding was, "outcome" is "success", "error" or "failure" (a failure
// the operation let through).  Each value is kept to 256 bytes and a line
// to 4 KiB, so no request can flood the history.  The file is rotated at
// 1 MiB, keeping changes.log.1 to .3; it is written only when it is a
// regular file (never blocking on a FIFO in its place), every line starting
// on a fresh line.  The console lines of the operations stay as they are; a
// write that fails is reported once on the console and the change goes on.
// Behind a lock of its own (never table_lock).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace portfwd {

inline constexpr const char* CHANGES_FILE = "changes.log";
inline constexpr size_t kChangeValueBytes = 256;
inline constexpr size_t kChangeLineBytes = 4096;

// Who asked for a change.
struct change_origin {
  std::string client_address;
  std::string actor;  // the token that made the change, when one did
};

void record_change(const change_origin& origin, const std::string& operation,
                   const nlohmann::ordered_json& fields, const nlohmann::ordered_json& before,
                   const std::string& outcome, const std::string& message);

// The last `n` whole entries, newest first, however long the lines before
// them (from the rotated files too when the newest holds fewer).
nlohmann::ordered_json recent_changes(size_t n);

// The line written for an entry: values cut to kChangeValueBytes, the line
// to kChangeLineBytes.
std::string change_line(const nlohmann::ordered_json& entry);

}  // namespace portfwd
