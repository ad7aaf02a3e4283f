// The change history: changes.log beside config.json, one JSON line for
// every change asked for through the API, whatever its outcome:
//
//   {"time": "2026-12-16T22:57:34Z", "client": "127.0.0.1",
//    "operation": "create_forwarding", "fields": {...},
//    "outcome": "success", "message": "..."}
//
// "outcome" is "success", "error" or "failure" (a failure the operation let
// through).  The file is rotated at 1 MiB, keeping changes.log.1 to .3.  The
// console lines of the operations stay as they are; a write that fails is
// reported once on the console and the change goes on.  Behind a lock of its
// own (never table_lock).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace portfwd {

inline constexpr const char* CHANGES_FILE = "changes.log";

// Who asked for a change.
struct change_origin {
  std::string client_address;
};

void record_change(const change_origin& origin, const std::string& operation,
                   const nlohmann::ordered_json& fields, const std::string& outcome,
                   const std::string& message);

// The last `n` entries, newest first.
nlohmann::ordered_json recent_changes(size_t n);

}  // namespace portfwd
