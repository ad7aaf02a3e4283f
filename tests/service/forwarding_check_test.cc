// Hostile field values through create, update and the import preview: each
// is refused with the same code wherever it arrives (or taken, when it is
// only unusual), and no accepted one leaves config.json unreadable.
#include "service/forwarding_check.h"

#include <gtest/gtest.h>

#include "monitor/metrics_text.h"
#include "service/operations.h"
#include "service/transfer.h"
#include "state/config_file.h"
#include "state/config_reader.h"
#include "support/relay_fixture.h"
#include "support/test_support.h"
#include "sys/utf8.h"

namespace portfwd {
namespace {

using namespace support;
using json = nlohmann::ordered_json;

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

struct hostile_case {
  const char* what;
  std::string field;
  std::string value;  // "{port}": the forwarding's own local port
  std::string code;   // empty: taken
};

const hostile_case kCases[] = {
    {"a million bytes that are not UTF-8", "note", std::string(1000000, '\x80'), "too_long"},
    {"bytes that are not UTF-8", "note", "\x80\x80\x80", "not_utf8"},
    {"an overlong slash", "name", "a\xC0\xAF" "b", "not_utf8"},
    {"a surrogate", "name", "\xED\xA0\x80", "not_utf8"},
    {"a character cut short", "name", "\xE5\x90\x8D\xE5\x90", "not_utf8"},
    {"65 characters of name", "name", std::string(65, 'n'), "too_long"},
    {"501 characters of note", "note", repeat("备", 501), "too_long"},
    {"a 300 KB note", "note", std::string(300000, 'x'), "too_long"},
    {"a host of a megabyte", "remote_host", std::string(1 << 20, 'h'), "bad_host"},
    {"a host with a NUL", "remote_host", std::string("a\0b", 3), "bad_host"},
    {"a host with an option", "remote_host", "h,fork", "bad_host"},
    {"digits that are no port", "remote_port", "99999", "bad_port"},
    {"a port with a comma", "remote_port", "80,fork", "bad_port"},
    {"a protocol in capitals", "protocol", "TCP", "bad_protocol"},
    {"a bind address not of this host", "bind_address", "10.255.255.1", "bad_bind_address"},
    {"a range of 33 bits", "allow_from", "10.0.0.0/33", "bad_allow_from"},
    {"a cap of nothing", "max_connections", "0", "bad_max_connections"},
    {"its own listen address", "remote_port", "{port}", "own_target"},
    {"64 characters beyond the BMP", "name", repeat("\xF0\x9F\x98\x80", 64), ""},
    {"quotes, a newline and a backslash", "name", "a\"b\nc\\d", ""},
    {"one address to let in (socat needs /32)", "allow_from", "127.0.0.1", ""},
};

class hostile_fields : public relay_fixture {
 protected:
  forwarding_spec spec(const std::string& local, const hostile_case& c) {
    forwarding_spec s{local, "127.0.0.1", echo_port(), "tcp"};
    std::string value = c.value == "{port}" ? local : c.value;
    if (c.field == "remote_host")
      s.remote_host = value;
    else if (c.field == "remote_port")
      s.remote_port = value;
    else if (c.field == "protocol")
      s.protocol = value;
    else
      s.optional[c.field] = value;
    return s;
  }
};

TEST_F(hostile_fields, are_refused_alike_by_create_update_and_import) {
  std::string base = port();
  ASSERT_TRUE(service::create_forwarding({base, "127.0.0.1", echo_port(), "tcp"}).success);
  for (const hostile_case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string p = port();
    operation_outcome created = service::create_forwarding(spec(p, c));
    EXPECT_EQ(created.success, c.code.empty()) << created.message;
    EXPECT_EQ(created.reason_code, c.code) << created.message << " / " << created.reason;
    // An update of the forwarding that is there, onto its own port.
    operation_outcome updated = service::update_forwarding(base, spec(base, c));
    EXPECT_EQ(updated.success, c.code.empty()) << updated.message;
    EXPECT_EQ(updated.reason_code, c.code) << updated.message << " / " << updated.reason;
    // A file holding the row: bytes that are not UTF-8 cannot be in JSON, so
    // that file cannot be read at all; anything else is judged as a create.
    forwarding_spec row = spec(std::to_string(free_port()), c);
    json element;
    element["protocol"] = row.protocol;
    element["local_port"] = std::stoi(row.local_port);
    element["remote_host"] = row.remote_host;
    element["remote_port"] = is_digit_text(row.remote_port) && row.remote_port.size() < 9
                                 ? json(std::stoi(row.remote_port))
                                 : json(row.remote_port);
    element["status"] = "running";
    for (const auto& [k, v] : row.optional) element[k] = v;
    std::string doc = "{\"forwardings\": [" +
                      element.dump(-1, ' ', false, json::error_handler_t::ignore) + "]}";
    bool file_unreadable = !is_valid_utf8(c.value) ||
                           (c.field == "remote_port" && !element["remote_port"].is_number());
    if (file_unreadable && c.field == "remote_port") {
      // A stored port that is no integer makes the file unreadable.
      EXPECT_FALSE(service::preview_import(doc).readable);
    } else if (file_unreadable) {
      std::string raw = doc;
      size_t at = raw.find(c.field == "name" ? "\"name\":\"" : "\"note\":\"");
      ASSERT_NE(at, std::string::npos);
      raw.insert(raw.find('"', at + 8), c.value.substr(0, 16));
      EXPECT_FALSE(service::preview_import(raw).readable);
    } else {
      service::import_preview preview = service::preview_import(doc);
      ASSERT_TRUE(preview.readable) << preview.failure;
      const json& item = preview.items.at(0);
      if (c.code.empty()) {
        EXPECT_EQ(item["kind"], "new") << item.dump();
      } else {
        EXPECT_EQ(item["kind"], "invalid") << item.dump();
        EXPECT_EQ(item.value("reason_code", ""), c.code) << item.dump();
      }
    }
    // Whatever was taken, the file reads back whole, and the metrics of the
    // table are UTF-8 Prometheus takes.
    config_contents stored = read_config_file(CONFIG_FILE);
    EXPECT_FALSE(stored.failure) << *stored.failure;
    mutex_lock lock(table_lock);
    for (const auto& [port, info] : running_socats)
      EXPECT_TRUE(is_valid_utf8(escape_label_value(info.name)));
  }
}

// A label stored before today's limits (a file of an older version) is kept
// by an update that does not give it, not refused for it.
TEST_F(hostile_fields, an_update_keeps_a_stored_label_it_does_not_give) {
  std::string a = port();
  ASSERT_TRUE(service::create_forwarding({a, "127.0.0.1", echo_port(), "tcp"}).success);
  std::string long_name = repeat("\xEF\xBF\xBD", 1000);  // 1,000 x U+FFFD, as read back
  {
    mutex_lock lock(table_lock);
    running_socats.find(a)->name = long_name;
  }
  operation_outcome o = service::update_forwarding(a, {a, "127.0.0.1", echo_port(), "tcp"});
  ASSERT_TRUE(o.success) << o.message;
  EXPECT_EQ(o.table[a]["name"], long_name);
  forwarding_spec renamed{a, "127.0.0.1", echo_port(), "tcp"};
  renamed.optional["name"] = long_name;
  EXPECT_EQ(service::update_forwarding(a, renamed).reason_code, "too_long") << "given, it is checked";
}

// A change that would make config.json larger than its reader takes is
// refused before it is made; the file as it is stays readable.
TEST_F(hostile_fields, no_change_makes_the_file_larger_than_its_reader_takes) {
  std::string note = repeat("\xF0\x9F\x98\x80", 500);  // 12 escaped bytes each
  {
    mutex_lock lock(table_lock);
    forwarding_info info;
    info.protocol = "tcp";
    info.remote_host = "10.0.0.1";
    info.remote_port = "80";
    info.status = "stopped";
    info.latency = "N/A";
    info.note = note;
    running_socats.assign("60000", info);
    forwarding_info small = info;
    small.note.clear();
    running_socats.assign("60001", small);
    // Large records up to near the limit, then small ones to within 3 KB of
    // it: one more note of 6 KB cannot fit.  (Keys of five digits, so every
    // record of a kind has the same size.)
    size_t now = config_document_size(running_socats, {});
    size_t big = config_document_size(running_socats, {{"10000", &info}}) - now;
    size_t little = config_document_size(running_socats, {{"10000", &small}}) - now;
    int key = 10000;
    for (; now + big < kConfigSizeLimit - 20000; now += big)
      running_socats.assign(std::to_string(key++), info);
    for (; now < kConfigSizeLimit - 3000; now += little)
      running_socats.assign(std::to_string(key++), small);
  }
  // Each record's own document size adds up as the whole one is written.
  {
    mutex_lock lock(table_lock);
    EXPECT_EQ(config_document_size(running_socats, {}),
              render_config_document(running_socats).size());
  }
  operation_outcome grow = service::annotate_forwarding("60001", std::nullopt, note);
  EXPECT_FALSE(grow.success);
  EXPECT_EQ(grow.reason_code, "config_too_large") << grow.message;
  operation_outcome shrink = service::annotate_forwarding("60000", std::nullopt, std::string());
  EXPECT_TRUE(shrink.success) << shrink.message;
  EXPECT_FALSE(read_config_file(CONFIG_FILE).failure);
}

}  // namespace
}  // namespace portfwd
