// The operations on forwardings, one handler per route.  Each reads its form
// fields, calls its operation (service/operations.h), and builds the reply
// envelope: HTTP 200 with "success", a message and running_socats, or
// "error" with a message.  Any failure inside becomes an error reply with the
// handler's prefix (run_operation).
#pragma once

#include <cstddef>

#include "control/http_types.h"

namespace portfwd {

http_response list_forwardings(const http_request& request);
http_response create_forwarding(const http_request& request);
http_response update_forwarding(const http_request& request);
http_response stop_forwarding(const http_request& request);
http_response resume_forwarding(const http_request& request);
http_response delete_forwarding(const http_request& request);
http_response check_status(const http_request& request);
// POST /annotate_forwarding (local_port; name and note, each optional): the
// labels alone, the relay untouched.
http_response annotate_forwarding(const http_request& request);

// GET /export: the table as a config.json document, for download.
http_response export_forwardings(const http_request& request);
// POST /import_preview (field "document", a file's text): {"status":
// "success", "items": [...]} with each forwarding's kind (new, same,
// conflict, invalid), changing nothing; a file that cannot be read gives
// "导入失败: {why}".
http_response import_preview(const http_request& request);

// POST /apply: fields "document" (the export's shape), "dry_run" ("1" by
// default; "0" carries the plan out) and "prune" ("1" deletes the
// forwardings the document does not list).  {"status": "success",
// "dry_run": bool, "plan": [...]}, and once carried out "outcomes": [...],
// "applied" and "failed" (counts of the rows that changed something and of
// those that failed) and "running_socats"; a document that cannot be read
// gives "应用失败: {why}" (transfer.h has the rows).
http_response apply(const http_request& request);

// GET /changes: {"status": "success", "changes": [...]}, the last 50 entries
// of the change history, newest first; `count` (1 to 1000) asks for that
// many instead, as the page does to go further back.
inline constexpr size_t kChangesShown = 50;
inline constexpr size_t kChangesAtMost = 1000;
http_response changes(const http_request& request);

}  // namespace portfwd
