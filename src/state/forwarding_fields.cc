/*
 * Holds the one constant table of field descriptions, in config.json's member order, and the
 * helpers that look a field up, describe the fields to the page and give a record's text for one.
 * kFields is fixed data, so no lock is needed and the pointers handed out stay valid for the whole
 * run. field_text reads through the pointers to members: a text member, a total in decimal, or
 * otherwise the key the caller passes.
 */
#include "state/forwarding_fields.h"

#include <array>

namespace portfwd {
namespace {

using fi = forwarding_info;

// member, kind, required, optional, from request, TCP only, max bytes, max
// characters, relay option, metrics label, title, text, total.
const std::array<field_description, 13> kFields = {{
    {"protocol", field_kind::protocol, true, false, true, false, 3, 0, nullptr, true, "协议",
     &fi::protocol, nullptr},
    {"local_port", field_kind::local_port, true, false, true, false, 5, 0, nullptr, true,
     "本地端口", nullptr, nullptr},
    {"remote_host", field_kind::host, true, false, true, false, 253, 0, nullptr, false,
     "远程主机", &fi::remote_host, nullptr},
    {"remote_port", field_kind::port, true, false, true, false, 5, 0, nullptr, false, "远程端口",
     &fi::remote_port, nullptr},
    {"status", field_kind::status, true, false, false, false, 0, 0, nullptr, false, "状态",
     &fi::status, nullptr},
    {"latency", field_kind::latency, false, false, false, false, 0, 0, nullptr, false, "延迟",
     &fi::latency, nullptr},
    {"traffic_in_total", field_kind::total, false, false, false, false, 0, 0, nullptr, false,
     "入流量", nullptr, &fi::traffic_in_total},
    {"traffic_out_total", field_kind::total, false, false, false, false, 0, 0, nullptr, false,
     "出流量", nullptr, &fi::traffic_out_total},
    {"name", field_kind::label, false, true, true, false, 256, 64, nullptr, true, "名称",
     &fi::name, nullptr},
    {"note", field_kind::label, false, true, true, false, 2000, 500, nullptr, false, "备注",
     &fi::note, nullptr},
    {"bind_address", field_kind::bind_address, false, true, true, false, 15, 0, "bind=", false,
     "监听地址", &fi::bind_address, nullptr},
    {"allow_from", field_kind::allow_from, false, true, true, false, 18, 0, "range=", false,
     "允许的来源", &fi::allow_from, nullptr},
    {"max_connections", field_kind::max_connections, false, true, true, true, 5, 0,
     "max-children=", false, "连接数上限", &fi::max_connections, nullptr},
}};

// local_port and port share the word "port". Every enumerator returns inside the switch, so the
// final "text" is reached only by a value outside the enumeration.
const char* kind_name(field_kind kind) {
  switch (kind) {
    case field_kind::local_port:
    case field_kind::port:
      return "port";
    case field_kind::protocol:
      return "protocol";
    case field_kind::host:
      return "host";
    case field_kind::status:
      return "status";
    case field_kind::latency:
      return "latency";
    case field_kind::total:
      return "total";
    case field_kind::label:
      return "label";
    case field_kind::bind_address:
      return "address";
    case field_kind::allow_from:
      return "range";
    case field_kind::max_connections:
      return "count";
  }
  return "text";
}

}  // namespace

// A view over the static array of 13 entries, in the order the writer emits members and the reader
// checks them.
std::span<const field_description> forwarding_fields() { return kFields; }

// Exact match on the member name by a linear scan; null for any name not in the table, such as
// "last_traffic_in", which is never written.
const field_description* find_forwarding_field(std::string_view member) {
  for (const field_description& f : kFields)
    if (member == f.member) return &f;
  return nullptr;
}

// Only from_request fields are listed, so status, latency and both totals are left out and the
// page gets nine entries, from protocol to max_connections.
nlohmann::ordered_json forwarding_fields_for_page() {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const field_description& f : kFields) {
    if (!f.from_request) continue;
    nlohmann::ordered_json j;
    j["member"] = f.member;
    j["kind"] = kind_name(f.kind);
    j["title"] = f.title;
    j["required"] = f.required;
    j["optional"] = f.optional;
    j["tcp_only"] = f.tcp_only;
    j["max_bytes"] = f.max_bytes;
    j["max_characters"] = f.max_characters;
    out.push_back(std::move(j));
  }
  return out;
}

// A text member is tried first, then a total; local_port has neither pointer in kFields and so
// yields `key`. A traffic_in_total of 1536 gives "1536".
std::string field_text(const field_description& field, const std::string& key,
                       const forwarding_info& info) {
  if (field.text) return info.*field.text;
  if (field.total) return std::to_string(info.*field.total);
  return key;
}

}  // namespace portfwd
