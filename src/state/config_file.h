// The configuration file config.json: how the forwarding table is written to
// it.  (Reading it back is config_reader.h.)
//
// The document is {"forwardings": [...]}, one object per table entry in table
// order, members protocol, local_port (integer), remote_host, remote_port
// (integer), status, latency, traffic_in_total, traffic_out_total; indented by
// 4 spaces, ASCII only (\uXXXX escapes, surrogate pairs beyond the BMP), no
// newline after the closing brace.  last_traffic_in/out are never written.
//
// A save replaces the file atomically (sys/file_io.h), so a crash or a full
// disk leaves either the old document or the new one, never a truncated file.
// Every write of the file happens under table_lock.
#pragma once

#include <stdexcept>
#include <string>

#include "state/forwarding_table.h"
#include "sys/thread_annotations.h"

namespace portfwd {

inline constexpr const char* CONFIG_FILE = "config.json";

// A port that is not a decimal integer; the save is abandoned before the file
// is touched and this reaches the caller.
struct port_conversion_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Decimal text, surrounding white space allowed, to an integer.  Throws
// port_conversion_error.
long long convert_port_text(const std::string& text);

// The whole document for the table.  Throws port_conversion_error.
std::string render_config_document(const forwarding_table& table);

// Writes running_socats to config.json.  A port that is not a decimal integer
// throws port_conversion_error with the file untouched; a file that cannot be
// written prints "保存配置失败: {failure}" and returns normally, the old file
// whole.  Returns the failure text ("" when the document is in place), so a
// caller may tell its client too.
std::string save_config_to_json() REQUIRES(table_lock);

// Tells the saves whether the last restore could read config.json whole.
// After a failed read (or a document of another shape) the first save that
// would replace the file first renames it to
// "config.json.broken-{UTC yyyymmddThhmmssZ}" beside it, with one console
// line, so nothing stored is lost; when that rename fails the save is
// abandoned with "保存配置失败: {failure}".
void note_config_load(bool failed) REQUIRES(table_lock);

// Removes the temporary files (".config.json.{pid}.{n}.tmp") that saves of
// processes that no longer run left behind, one console line each.
void remove_stale_temporaries() REQUIRES(table_lock);

}  // namespace portfwd
