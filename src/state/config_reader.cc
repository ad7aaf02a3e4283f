/*
 * Turns config.json text into stored_forwarding records without touching any table.
 * read_config_file reads the file and hands its text to parse_config_text, which first calls
 * parse_limited_json: a SAX pass with depth_check rejects deep nesting before the real parse
 * builds anything. Each element of the "forwardings" array then goes through
 * read_forwarding_element, which walks forwarding_fields() and checks both ports with
 * convert_port_text, the writer's own conversion, so every record read can be saved again.
 */
#include "state/config_reader.h"

#include <cstdint>
#include <stdexcept>

#include "state/config_file.h"
#include "state/forwarding_fields.h"
#include "sys/file_io.h"

namespace portfwd {
namespace {

// Strings come back without quotes; any other value gives its compact JSON text, so a port stored
// as 8080 reads as "8080" and one stored as 8080.5 as "8080.5", which the port check later
// rejects.
std::string member_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Accepts unsigned integers, non-negative signed ones, and non-negative floats below 1.8e19, which
// is under 2^64, so the cast cannot overflow; a float is truncated, 12.9 giving 12. Negatives,
// strings and other types throw with the member's name.
std::uint64_t member_count(const nlohmann::json& value, const char* name) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  if (value.is_number_float() && value.get<double>() >= 0 && value.get<double>() < 1.8e19)
    return static_cast<std::uint64_t>(value.get<double>());
  throw std::runtime_error(std::string("'") + name + "' 不是非负整数: " + member_text(value));
}

// A SAX pass that only measures nesting: it stops the parser as soon as the
// document goes deeper than the limit, before any value is built.  Syntax
// errors are left to the real parse, which reports them in its own words.
struct depth_check : nlohmann::json_sax<nlohmann::json> {
  explicit depth_check(int limit) : limit(limit) {}
  int limit;
  int depth = 0;
  bool too_deep = false;

  // Counts nested objects and arrays together; returning false makes sax_parse stop at once. With
  // a limit of 64, the 65th open bracket sets too_deep.
  bool open() {
    if (++depth <= limit) return true;
    too_deep = true;
    return false;
  }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override {
    --depth;
    return true;
  }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override {
    --depth;
    return true;
  }
  // Stopping on a syntax error leaves too_deep false, so parse_limited_json goes on to the full
  // parse, whose message is the one reported.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

}  // namespace

forwarding_info read_forwarding_element(const nlohmann::json& element, std::string& key) {
  if (!element.is_object())
    throw std::runtime_error("forwardings 的元素不是对象: " + member_text(element));
  forwarding_info info;
  for (const field_description& f : forwarding_fields()) {
    auto it = element.find(f.member);
    // An absent member, or null for an optional field, counts as unset: a required field throws,
    // an unset latency becomes kLatencyNone, and the other fields keep forwarding_info's defaults.
    if (it == element.end() || (f.optional && it->is_null())) {
      if (f.required) throw std::runtime_error(std::string("缺少字段 '") + f.member + "'");
      if (f.kind == field_kind::latency) info.latency = kLatencyNone;
      continue;
    }
    // Totals go through member_count; local_port is the table key, so it fills `key`, not the
    // record; every other field is stored as its text.
    if (f.total)
      info.*f.total = member_count(*it, f.member);
    else if (f.kind == field_kind::local_port)
      key = member_text(*it);
    else
      info.*f.text = member_text(*it);  // optional ones as stored, checked where they are used
  }
  // A port every save can write back (a decimal integer): anything else
  // would make each later save fail after its change was made.
  for (const std::string* port : {&key, &info.remote_port}) {
    // Only whether the conversion throws matters; its value is dropped, and its message is
    // replaced by one that names the port.
    try {
      convert_port_text(*port);
    } catch (const port_conversion_error&) {
      throw std::runtime_error("无效的端口 '" + *port + "'");
    }
  }
  return info;
}

json_read parse_limited_json(std::string_view text, int depth_limit) {
  json_read result;
  depth_check depth(depth_limit);
  nlohmann::json::sax_parse(text.begin(), text.end(), &depth, nlohmann::json::input_format_t::json,
                            false);
  if (depth.too_deep) {
    result.failure = "JSON 嵌套超过 " + std::to_string(depth_limit) + " 层";
    return result;
  }
  // A syntax error's text becomes the failure and `document` stays empty, which parse_config_text
  // takes as the read having failed.
  try {
    result.document = nlohmann::json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    result.failure = e.what();
  }
  return result;
}

config_contents parse_config_text(std::string_view text) {
  config_contents contents;
  contents.present = true;
  json_read read = parse_limited_json(text);
  if (!read.document) {
    contents.failure = read.failure;
    return contents;
  }
  nlohmann::json& doc = *read.document;
  auto list = doc.is_object() ? doc.find("forwardings") : doc.end();
  // For "[]" or {"forwardings": {}} the result is present but neither shaped nor failed, and holds
  // no records.
  if (!doc.is_object() || list == doc.end() || !list->is_array()) return contents;
  contents.shaped = true;
  for (const auto& item : *list) {
    stored_forwarding stored;
    // The first bad element records its failure and returns; the elements already pushed stay, and
    // repeated ports are all kept.
    try {
      stored.info = read_forwarding_element(item, stored.local_port);
    } catch (const std::exception& e) {
      contents.failure = e.what();
      return contents;
    }
    contents.forwardings.push_back(std::move(stored));
  }
  return contents;
}

config_contents read_config_file(const std::string& path) {
  file_read file = read_regular_file(path, kConfigSizeLimit);
  // An absent file gives default contents (present false); a failed read is present, carries the
  // read's failure, and is never parsed.
  if (file.status == read_status::absent) return {};
  if (file.status == read_status::failed) {
    config_contents contents;
    contents.present = true;
    contents.failure = file.failure;
    return contents;
  }
  return parse_config_text(file.text);
}

}  // namespace portfwd
