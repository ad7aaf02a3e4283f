// The restore: config.json contents against the table, console lines and
// relays they must give, with real socat on loopback.
#include "service/restore.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "relay/launch.h"
#include "relay/relay_rule.h"
#include "state/forwarding_table.h"
#include "support/test_support.h"
#include "sys/process_table.h"

namespace portfwd {
namespace {

using namespace support;

struct expected_record {
  std::string port;  // placeholder text, {A} {B} {C} for the case's ports
  std::string status;
  std::string remote_port;
  bool relay;  // a relay of the port is running afterwards
};

struct restore_case {
  const char* name;
  std::string file;  // empty: no config.json
  std::vector<expected_record> table;
  std::string lines;  // regex over the console output
  bool leftover_on_a = false;
  bool block_a = false;  // another program holds port A
};

std::string fill(std::string text, const std::map<std::string, std::string>& ports) {
  for (const auto& [name, value] : ports) {
    size_t at;
    while ((at = text.find(name)) != std::string::npos) text.replace(at, name.size(), value);
  }
  return text;
}

std::string element(const std::string& port, const std::string& status,
                    const std::string& protocol = "tcp", const std::string& remote = "{E}") {
  return R"({"protocol": ")" + protocol + R"(", "local_port": )" + port +
         R"(, "remote_host": "127.0.0.1", "remote_port": )" + remote + R"(, "status": ")" + status +
         R"(", "latency": "7ms", "traffic_in_total": 5, "traffic_out_total": 6})";
}

std::string doc(const std::vector<std::string>& elements) {
  std::string s = R"({"forwardings": [)";
  for (size_t i = 0; i < elements.size(); ++i) s += (i ? ", " : "") + elements[i];
  return s + "]}";
}

void PrintTo(const restore_case& c, std::ostream* os) { *os << c.name; }

const restore_case cases[] = {
    {"no file", "", {}, ""},
    {"top level array", "[]", {}, ""},
    {"no forwardings member", R"({"other": []})", {}, ""},
    {"forwardings not an array", R"({"forwardings": {}})", {}, ""},
    {"invalid json", "{not json", {}, "加载配置失败: \\[json.exception.parse_error.*\n"},
    {"element without status in the middle",
     doc({element("{A}", "running"),
          R"({"protocol": "tcp", "local_port": {B}, "remote_host": "h", "remote_port": 1})",
          element("{C}", "running")}),
     {{"{A}", "running", "{E}", true}},
     "加载配置失败: .*status.*\n"},
    {"element that is not an object",
     doc({element("{A}", "stopped"), "7"}),
     {{"{A}", "stopped", "{E}", false}},
     "加载配置失败: .*\n"},
    {"stopped forwarding with a leftover relay",
     doc({element("{A}", "stopped")}),
     {{"{A}", "stopped", "{E}", false}},
     "检测到残留进程，清理端口 {A}\n终止 socat 进程: {A}, PID: [0-9]+\n",
     true},
    {"running forwarding with a leftover relay",
     doc({element("{A}", "running")}),
     {{"{A}", "running", "{E}", true}},
     "检测到残留进程，清理端口 {A}\n终止 socat 进程: {A}, PID: [0-9]+\n",
     true},
    {"unknown protocol stored as running",
     doc({element("{A}", "running", "TCP")}),
     {{"{A}", "running", "{E}", false}},
     ""},
    {"port stored twice",
     doc({element("{A}", "running", "tcp", "1"), element("{B}", "running"),
          element("{A}", "running")}),
     {{"{A}", "running", "{E}", true}, {"{B}", "running", "{E}", true}},
     "检测到残留进程，清理端口 {A}\n终止 socat 进程: {A}, PID: [0-9]+\n"},
    {"ports as strings and numbers",
     doc({element("\"{A}\"", "running", "tcp", "\"{E}\""), element("{B}", "stopped")}),
     {{"{A}", "running", "{E}", true}, {"{B}", "stopped", "{E}", false}},
     ""},
    {"relay that cannot take its port",
     doc({element("{A}", "running"), element("{B}", "running")}),
     {{"{A}", "stopped", "{E}", false}, {"{B}", "running", "{E}", true}},
     "启动 socat 失败: {A}\n",
     false,
     true},
};

class restore : public ::testing::TestWithParam<restore_case> {
 protected:
  void TearDown() override {
    for (const auto& [name, port] : ports_)
      if (name != "{E}") kill_relays_of_port(std::stoi(port));
    if (blocker_ >= 0) ::close(blocker_);
    mutex_lock lock(table_lock);
    running_socats.clear();
  }
  echo_server echo_;
  scratch_dir dir_;
  working_dir cwd_{dir_.path()};
  std::map<std::string, std::string> ports_{{"{A}", std::to_string(free_port())},
                                            {"{B}", std::to_string(free_port())},
                                            {"{C}", std::to_string(free_port())},
                                            {"{E}", std::to_string(echo_.port())}};
  int blocker_ = -1;
};

TEST_P(restore, gives_the_table_lines_and_relays) {
  const restore_case& c = GetParam();
  std::string a = ports_["{A}"];
  if (!c.file.empty()) write_file("config.json", fill(c.file, ports_));
  if (c.leftover_on_a) {
    ASSERT_EQ(launch_socat("tcp", a, "127.0.0.1", "1"), launch_outcome::running);
  }
  if (c.block_a) {
    blocker_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(a)));
    ::bind(blocker_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(blocker_, 1);
  }
  std::string before = c.file.empty() ? "" : support::read_file("config.json");
  capture_stdout();
  load_config_from_json();
  std::string after = c.file.empty() ? "" : support::read_file("config.json");
  std::string out = captured_stdout();
  EXPECT_EQ(after, before);  // the restore itself never saves
  EXPECT_TRUE(std::regex_match(out, std::regex(fill(c.lines, ports_)))) << out;
  mutex_lock lock(table_lock);
  ASSERT_EQ(running_socats.size(), c.table.size());
  size_t i = 0;
  for (const auto& [key, info] : running_socats) {
    const expected_record& want = c.table[i++];
    EXPECT_EQ(key, fill(want.port, ports_));
    EXPECT_EQ(info.status, want.status) << key;
    EXPECT_EQ(info.remote_port, fill(want.remote_port, ports_));
    // The stored text, or what a refresh started during the restore measured;
    // never "Checking...".
    EXPECT_TRUE(std::regex_match(info.latency, std::regex("[0-9]+ms"))) << info.latency;
    EXPECT_EQ(info.traffic_in_total, 5u);
    EXPECT_FALSE(info.last_traffic_in);
    EXPECT_EQ(is_socat_running(key), want.relay) << key;
    if (want.relay) {
      EXPECT_EQ(tcp_round_trip(std::stoi(key), "restored"), "restored") << key;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(cases, restore, ::testing::ValuesIn(cases), [](const auto& info) {
  std::string n = info.param.name;
  for (char& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

TEST(restore_records, the_table_is_rebuilt_from_the_file_alone) {
  scratch_dir dir;
  working_dir cwd(dir.path());
  {
    mutex_lock lock(table_lock);
    forwarding_info only_in_memory;
    only_in_memory.status = "stopped";
    running_socats.assign("1", only_in_memory);
  }
  write_file("config.json", R"({"forwardings": []})");
  load_config_from_json();
  mutex_lock lock(table_lock);
  EXPECT_TRUE(running_socats.empty());
}

}  // namespace
}  // namespace portfwd
