// The configuration file config.json: how the forwarding table is written to
// it and how its elements are read back.
//
// The document is {"forwardings": [...]}, one object per table entry in table
// order, members protocol, local_port (integer), remote_host, remote_port
// (integer), status, latency, traffic_in_total, traffic_out_total; indented by
// 4 spaces, ASCII only (\uXXXX escapes, surrogate pairs beyond the BMP), no
// newline after the closing brace.  last_traffic_in/out are never written.
//
// A save replaces the file atomically: the document goes to a new temporary
// file in the same directory, which is synced and renamed over config.json,
// and the directory is synced.  A crash or a full disk therefore leaves either
// the old document or the new one, never a truncated file.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "state/forwarding_table.h"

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

// Runs under table_lock.  Writes the table to config.json.  A port that is not
// a decimal integer throws port_conversion_error with the file untouched; a
// file that cannot be written prints "保存配置失败: {failure}" and returns
// normally, the old file whole.
void save_config_to_json();

// Reads one element of the forwardings array by the reading rules: local_port,
// protocol, remote_host, remote_port and status required, latency ("N/A") and
// the totals (0) optional, other members ignored.  Fills `key` with the local
// port text.  Throws std::runtime_error for an element that is not an object
// or lacks a required member.
forwarding_info read_forwarding_element(const nlohmann::json& element, std::string& key);

}  // namespace portfwd
