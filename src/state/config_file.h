// The configuration file config.json: how the forwarding table is written to
// it.  (Reading it back is config_reader.h.)
//
// The document is {"forwardings": [...]}, one object per table entry in table
// order, with the members of forwarding_fields.h in its order: protocol,
// local_port (integer), remote_host, remote_port (integer), status, latency,
// traffic_in_total, traffic_out_total, then the optional name, note,
// bind_address, allow_from and max_connections (an integer) only when they
// are set; indented by
// 4 spaces, ASCII only (\uXXXX escapes, surrogate pairs beyond the BMP), no
// newline after the closing brace.  last_traffic_in/out are never written.
//
// A save replaces the file atomically (sys/file_io.h), so a crash or a full
// disk leaves either the old document or the new one, never a truncated file.
// Every write of the file happens under table_lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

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

// The size in bytes the document would have with each change's record
// replaced by (or added as) its replacement, or removed when that is null: what
// a change is checked against before it is made, so that no change makes
// the file larger than its reader accepts (config_reader.h).  Throws
// port_conversion_error.
struct table_change {
  std::string key;
  const forwarding_info* replacement;  // null: removed
};
size_t config_document_size(const forwarding_table& table,
                            const std::vector<table_change>& changes);

// Writes running_socats to config.json.  A port that is not a decimal integer
// throws port_conversion_error with the file untouched; a file that cannot be
// written prints "保存配置失败: {failure}" and returns normally, the old file
// whole, and the save is owed again: the owed-save timer tries it after as
// long as the saves have been failing (at least 5 s, at most a minute, on
// the monotonic clock of sys/clock.h).  Returns the failure text ("" when
// the document is in place), so a caller may tell its client too.
std::string save_config_to_json() REQUIRES(table_lock);

// The last save's outcome and the number of failed saves since the start,
// read without table_lock (the metrics).
struct save_record {
  bool last_failed = false;
  std::uint64_t failures = 0;
};
save_record config_save_record();

// Tells the saves whether the last restore could read config.json whole.
// After a failed read (or a document of another shape) the first save that
// would replace the file first renames it to
// "config.json.broken-{UTC yyyymmddThhmmssZ}" beside it, with one console
// line, so nothing stored is lost; when that rename fails the save is
// abandoned with "保存配置失败: {failure}".  At most 10 such copies are
// kept: the oldest beyond that are removed, one line each.  `failure` is the
// text of the load failure, when there was one.
void note_config_load(bool trouble, const std::optional<std::string>& failure = std::nullopt)
    REQUIRES(table_lock);

// The last load failure, until a load reads the file whole: its text, and
// the name the file was kept aside as once a save has done so.  Behind a
// lock of its own, so a reader never waits for table_lock.
struct load_failure_note {
  std::string failure;
  std::string kept_as;  // empty until the keep-aside
};
std::optional<load_failure_note> last_load_failure();

// A save whose only news is traffic totals (the traffic route, a metrics
// scrape): made at most once every 5 s.  Within that, the save is owed: the
// first such save after the 5 s makes it, as does any other save, or
// flush_owed_save (the shutdown).
inline constexpr std::chrono::seconds kTrafficSaveInterval{5};
void save_traffic_totals() REQUIRES(table_lock);
void flush_owed_save() REQUIRES(table_lock);

// When the owed save falls due (5 s after the last traffic save), read
// without the lock, so a timer can make it: none when nothing is owed.
std::optional<std::chrono::steady_clock::time_point> owed_save_due();

// Starts the thread that makes an owed save when it falls due, so totals
// read within 5 s of a save reach the file within 5 s anyway, and a failed
// save is tried again without waiting for the next change.
void start_owed_save_timer() EXCLUDES(table_lock);

// Saves when the file does not hold the table: a save is owed, or the last
// one failed.  The failure text, or empty (also when nothing was owed).
std::string save_what_is_owed() REQUIRES(table_lock);

// Removes the temporary files (".config.json.{pid}.{n}.tmp") that saves of
// processes that no longer run left behind beside the file (beside its
// target when it is a symbolic link), one console line each.
void remove_stale_temporaries() REQUIRES(table_lock);

}  // namespace portfwd
