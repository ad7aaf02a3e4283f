// The one description of a forwarding's fields: their JSON members (which
// are also the form fields and the record's names), their kinds and limits,
// which are required, which are TCP only, and how each enters the relay's
// command line.  The config reader and writer, the JSON view, the form
// reader, the request check, the import preview, the metrics labels and the
// page all work from this table; nothing else lists the fields.
//
// Also the words a record's status, latency and protocol take.  Pure data;
// no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "state/forwarding_table.h"

namespace portfwd {

inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusStopped = "stopped";
inline constexpr std::string_view kLatencyNone = "N/A";
inline constexpr std::string_view kLatencyChecking = "Checking...";
inline constexpr std::string_view kProtocolTcp = "tcp";
inline constexpr std::string_view kProtocolUdp = "udp";

enum class field_kind {
  local_port,      // the table key: a port, as the client sent it
  protocol,        // "tcp" or "udp"
  host,            // a host name or IPv4 address
  port,            // a port, as text
  status,          // a status word
  latency,         // a latency word
  total,           // an unsigned 64-bit byte total
  label,           // text for people: valid UTF-8 within its limits
  bind_address,    // an IPv4 address of this host
  allow_from,      // an IPv4 address or CIDR range
  max_connections  // 1 to 10000
};

struct field_description {
  const char* member;
  field_kind kind;
  // Required in config.json and in create's and update's form.
  bool required;
  // Written to the file and the replies only when set (not empty).
  bool optional;
  // A client sets it in create and update (the others are the program's).
  bool from_request;
  bool tcp_only;
  // Limits of what a request may set: bytes always, characters for labels
  // (0: none).
  size_t max_bytes;
  size_t max_characters;
  // Its listen option on the relay's command line ("bind="), or null.
  const char* relay_option;
  // A label of every per-forwarding metric.
  bool metrics_label;
  // The page's word for it.
  const char* title;
  // Where the record keeps it: a text, a total, or (the key) neither.
  std::string forwarding_info::*text;
  std::uint64_t forwarding_info::*total;
};

// Every field, in config.json's member order.
std::span<const field_description> forwarding_fields();
const field_description* find_forwarding_field(std::string_view member);

// The description as the page takes it: [{"member", "kind", "title",
// "required", "optional", "tcp_only", "max_bytes", "max_characters"}, ...]
// for the fields a request may set.
nlohmann::ordered_json forwarding_fields_for_page();

// The record's text for the field (the key for local_port, the decimal
// total for a total).
std::string field_text(const field_description& field, const std::string& key,
                       const forwarding_info& info);

}  // namespace portfwd
