// Reading config.json back: the reading rules per element, and files that are
// hostile or broken (too deep, not a regular file, too large).
#include "state/config_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "support/test_support.h"

namespace portfwd {
namespace {

using namespace support;

// Checks read_forwarding_element on two accepted elements and three rejected ones. The key
// out-parameter receives local_port as text, so the second call's "0080" comes back exactly as
// written.
TEST(read_forwarding_element, reading_rules) {
  std::string key;
  auto info = read_forwarding_element(
      nlohmann::json::parse(R"({"local_port": 80, "protocol": "tcp", "remote_host": "h",
        "remote_port": "8080", "status": "running", "extra": true})"),
      key);
  // The numeric local_port 80 becomes the key "80", and the unknown member "extra" is ignored
  // rather than rejected.
  EXPECT_EQ(key, "80");
  EXPECT_EQ(info.remote_port, "8080");
  // Members left out fall back to defaults: latency "N/A", zero traffic totals and an empty
  // last_traffic_in.
  EXPECT_EQ(info.latency, "N/A");
  EXPECT_EQ(info.traffic_in_total, 0u);
  EXPECT_FALSE(info.last_traffic_in);
  // Protocol and status are kept as written, uppercase "TCP" and "weird" included, so reading does
  // not check them against known values.
  info = read_forwarding_element(
      nlohmann::json::parse(R"({"local_port": "0080", "protocol": "TCP", "remote_host": "h",
        "remote_port": 1, "status": "weird", "latency": "5ms", "traffic_in_total": 10,
        "traffic_out_total": 20})"),
      key);
  EXPECT_EQ(key, "0080");
  EXPECT_EQ(info.protocol, "TCP");
  EXPECT_EQ(info.status, "weird");
  EXPECT_EQ(info.latency, "5ms");
  EXPECT_EQ(info.traffic_out_total, 20u);
  // Three inputs must throw std::runtime_error: a bare number (taken from inside an array, since
  // the array is unwrapped to its first element first), an object with only a protocol, and a full
  // element that lacks status.
  for (const char* bad : {R"([1])", R"({"protocol": "tcp"})",
                          R"({"local_port": 1, "protocol": "tcp", "remote_host": "h",
                              "remote_port": 1})"})
    EXPECT_THROW(read_forwarding_element(nlohmann::json::parse(bad).is_array()
                                             ? nlohmann::json::parse(bad)[0]
                                             : nlohmann::json::parse(bad),
                                         key),
                 std::runtime_error)
        << bad;
}

// Joins `times` copies of piece; it builds the 100000 object openings that are never closed.
std::string repeated(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Each case checks three things: that parse_config_text reports the text as present, how many
// records were kept, and that the failure text holds the given fragment (or that there is no
// failure).
TEST(parse_config_text, documents) {
  struct {
    const char* name;
    std::string text;
    size_t records;
    std::string failure;  // a part of the failure text, "" for none
  } cases[] = {
      {"empty array", R"({"forwardings": []})", 0, ""},
      {"top level array", "[]", 0, ""},
      {"forwardings not an array", R"({"forwardings": 1})", 0, ""},
      {"not json", "{nope", 0, "parse_error"},
      {"second element lacks status",
       R"({"forwardings": [{"local_port": 1, "protocol": "tcp", "remote_host": "h",
           "remote_port": 2, "status": "running"}, {"local_port": 3, "protocol": "tcp",
           "remote_host": "h", "remote_port": 4}, {"local_port": 5, "protocol": "tcp",
           "remote_host": "h", "remote_port": 6, "status": "stopped"}]})",
       1, "status"},
      {"64 levels",
       R"({"forwardings": [], "x": )" + std::string(62, '[') + std::string(62, ']') + "}", 0, ""},
      {"65 levels",
       R"({"forwardings": [], "x": )" + std::string(64, '[') + std::string(64, ']') + "}", 0,
       "嵌套"},
      {"100000 levels", std::string(100000, '[') + std::string(100000, ']'), 0, "嵌套"},
      {"100000 open objects", repeated("{\"a\":", 100000), 0, "嵌套"},
      // Ports no save could write back: the read stops there.
      {"a local port that is not a number",
       R"({"forwardings": [{"local_port": 1, "protocol": "tcp", "remote_host": "h",
           "remote_port": 2, "status": "running"}, {"local_port": "abc", "protocol": "tcp",
           "remote_host": "h", "remote_port": 4, "status": "running"}]})",
       1, "无效的端口 'abc'"},
      {"a remote port with a fraction",
       R"({"forwardings": [{"local_port": 1, "protocol": "tcp", "remote_host": "h",
           "remote_port": 2.5, "status": "running"}]})",
       0, "无效的端口 '2.5'"},
      {"ports as text of digits, with spaces",
       R"({"forwardings": [{"local_port": " 8080 ", "protocol": "tcp", "remote_host": "h",
           "remote_port": "99999", "status": "running"}]})",
       1, ""},
  };
  // In the case whose second element lacks status, one record is kept even though the third
  // element is valid, so reading stops at the first bad element. Of the two depth cases, 62
  // brackets inside the object pass and 64 fail.
  for (const auto& c : cases) {
    config_contents read = parse_config_text(c.text);
    EXPECT_TRUE(read.present) << c.name;
    EXPECT_EQ(read.forwardings.size(), c.records) << c.name;
    if (c.failure.empty()) {
      // The streamed message is built only when the expectation fails, which means failure holds a
      // value, so the dereference never meets an empty optional.
      EXPECT_FALSE(read.failure) << c.name << ": " << *read.failure;
    } else {
      // ASSERT ends the test here, so the find below never reads an empty optional.
      ASSERT_TRUE(read.failure) << c.name;
      EXPECT_NE(read.failure->find(c.failure), std::string::npos)
          << c.name << ": " << *read.failure;
    }
  }
}

// Every refused path must still come back present, with a failure naming the reason, and within 2
// s. A fifo or /dev/zero must therefore be judged without being read or waited on.
TEST(read_config_file, refuses_what_is_not_a_small_regular_file) {
  scratch_dir dir;
  // A missing file is the only case reported as not present.
  EXPECT_FALSE(read_config_file(dir.file("absent.json")).present);
  // A fifo with no writer would block an ordinary open for reading; the two-second bound below
  // catches that.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.file("dir").c_str(), 0700), 0);
  write_file(dir.file("big"), "");
  // truncate makes a sparse file one byte past kConfigSizeLimit without writing any of its bytes.
  ASSERT_EQ(::truncate(dir.file("big").c_str(), kConfigSizeLimit + 1), 0);
  const std::pair<std::string, std::string> cases[] = {
      {dir.file("fifo"), "不是普通文件"},
      {dir.file("dir"), "不是普通文件"},
      {"/dev/zero", "不是普通文件"},
      {dir.file("big"), "过大"},
  };
  for (const auto& [path, failure] : cases) {
    auto started = std::chrono::steady_clock::now();
    config_contents read = read_config_file(path);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << path;
    EXPECT_TRUE(read.present) << path;
    ASSERT_TRUE(read.failure) << path;
    EXPECT_NE(read.failure->find(failure), std::string::npos) << *read.failure;
  }
  // A small valid file read afterwards shows the refusals come from each file's kind and size. Its
  // numeric ports 80 and 81 come back as text.
  write_file(dir.file("good"), R"({"forwardings": [{"local_port": 80, "protocol": "tcp",
      "remote_host": "h", "remote_port": 81, "status": "running"}]})");
  config_contents good = read_config_file(dir.file("good"));
  ASSERT_EQ(good.forwardings.size(), 1u);
  EXPECT_EQ(good.forwardings[0].local_port, "80");
  EXPECT_EQ(good.forwardings[0].info.remote_port, "81");
}

}  // namespace
}  // namespace portfwd
