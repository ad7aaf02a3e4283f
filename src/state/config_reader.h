// Reading config.json back into records, by the reading rules.  Pure: it
// starts no relay and touches no table, so the restore, the tests and the
// fuzzer share it.
//
// Reading rules per element of "forwardings": local_port, protocol,
// remote_host, remote_port and status are required; latency ("N/A"), the
// totals (0), name, note, bind_address, allow_from and max_connections are
// optional; other members are ignored.  Ports become text (a
// number in decimal, a string unchanged, anything else its JSON text), and
// a port whose text is not a decimal integer ("abc", 8080.5) is a failure of
// the read ("无效的端口 'abc'"), since no save could write it back.
//
// The file is read only when it is a regular file of at most 16 MiB (opened
// without blocking, so a FIFO in its place cannot hang the program), and
// parsed only when it nests at most 64 levels deep; anything else is a
// failure of the read, as is a document that is not JSON, an element that is
// not an object or one that lacks a required member.  Reading stops at the
// first failure; the elements before it are kept.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/forwarding_table.h"

namespace portfwd {

inline constexpr size_t kConfigSizeLimit = 16 * 1024 * 1024;
inline constexpr int kConfigDepthLimit = 64;

struct stored_forwarding {
  std::string local_port;
  forwarding_info info;
};

struct config_contents {
  bool present = false;  // the file exists
  // The document is an object with a "forwardings" array (as far as it was
  // read); false for any other JSON, which gives no records.
  bool shaped = false;
  // The elements read, in file order (a port may repeat), up to a failure.
  std::vector<stored_forwarding> forwardings;
  // Why reading stopped early: the text that follows "加载配置失败: ".
  std::optional<std::string> failure;
};

// JSON text nested at most `depth_limit` levels deep (the depth is measured
// before any value is built, so a deep document costs no memory): the
// document, or why not (the parser's words, or the depth).
struct json_read {
  std::optional<nlohmann::json> document;
  std::string failure;
};
json_read parse_limited_json(std::string_view text, int depth_limit = kConfigDepthLimit);

// The document's text by the rules above.  A top level that is not an object
// with a "forwardings" array gives no records and no failure.
config_contents parse_config_text(std::string_view text);

// Reads and parses the file; absent gives present == false.
config_contents read_config_file(const std::string& path);

// One element of the forwardings array.  Fills `key` with the local port
// text.  Throws std::runtime_error for an element that is not an object or
// lacks a required member.
forwarding_info read_forwarding_element(const nlohmann::json& element, std::string& key);

}  // namespace portfwd
