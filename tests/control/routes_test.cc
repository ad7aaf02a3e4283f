// The control interface in-process on an ephemeral port, with real socat and
// nc: creating, changing and watching forwardings through HTTP.
#include "control/routes.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <thread>

#include "control/http_server.h"
#include "relay/relay_rule.h"
#include "service/operations.h"
#include "service/queries.h"
#include "service/refresh.h"
#include "state/forwarding_table.h"
#include "support/server_fixture.h"
#include "support/test_support.h"
#include "sys/process_table.h"

namespace portfwd {
namespace {

using namespace support;
using json = nlohmann::ordered_json;  // keeps the table's order
using fields = std::vector<std::pair<std::string, std::string>>;

class control : public server_fixture {
 protected:
  json post(const std::string& path, const fields& f, bool multipart = false) {
    http_reply r = http_post(http_, path, f, multipart);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.headers["content-type"], "application/json");
    return json::parse(r.body);
  }
  json get(const std::string& path) { return json::parse(http_get(http_, path).body); }
  json create(const std::string& local, const std::string& protocol = "tcp",
              const std::string& remote_port = "") {
    return post("/create_forwarding",
                {{"local_port", local},
                 {"remote_host", "127.0.0.1"},
                 {"remote_port", remote_port.empty() ? echo_port() : remote_port},
                 {"protocol", protocol}});
  }
  std::string echo_port() { return std::to_string(echo_.port()); }
  std::vector<std::string> table_keys(const json& view) {
    std::vector<std::string> keys;
    for (auto it = view.begin(); it != view.end(); ++it) keys.push_back(it.key());
    return keys;
  }
  json config() { return json::parse(read_file("config.json")); }
  // A record as the list shows it, back into the table's form.
  static forwarding_info record_of(const json& j) {
    forwarding_info info;
    info.protocol = j["protocol"];
    info.remote_host = j["remote_host"];
    info.remote_port = j["remote_port"];
    info.status = j["status"];
    info.latency = j["latency"];
    info.traffic_in_total = j["traffic_in_total"];
    info.traffic_out_total = j["traffic_out_total"];
    return info;
  }

  echo_server echo_;
};

const std::regex measured("[0-9]+ms");

TEST_F(control, create_tcp_and_udp_forwardings_that_carry_traffic) {
  std::string t = port(), u = port();
  json r = create(t);
  EXPECT_EQ(r["status"], "success");
  EXPECT_EQ(r["message"], "成功创建 TCP 端口转发: " + t + " -> 127.0.0.1:" + echo_port());
  EXPECT_EQ(r["running_socats"][t]["latency"], "Checking...");
  EXPECT_EQ(r["running_socats"][t]["status"], "running");
  EXPECT_EQ(r["running_socats"][t]["remote_port"], echo_port());  // text, as sent
  r = create(u, "udp");
  EXPECT_EQ(r["message"], "成功创建 UDP 端口转发: " + u + " -> 127.0.0.1:" + echo_port());
  EXPECT_EQ(table_keys(r["running_socats"]), (std::vector<std::string>{t, u}));
  EXPECT_EQ(tcp_round_trip(std::stoi(t), "through tcp"), "through tcp");
  EXPECT_TRUE(wait_until(
      [&] {
        json l = get("/list_forwardings");
        return std::regex_match(l["running_socats"][t]["latency"].get<std::string>(), measured) &&
               std::regex_match(l["running_socats"][u]["latency"].get<std::string>(), measured);
      },
      std::chrono::seconds(8)));
  // After the probe: the system's socat hands datagrams queued beside the
  // probe's first one to the probe's per-peer process, whose replies go to nc.
  EXPECT_EQ(udp_round_trip(std::stoi(u), "through udp"), "through udp");
  json l = get("/list_forwardings");
  EXPECT_EQ(l["status"], "success");
  EXPECT_FALSE(l.contains("message"));
  json file = config()["forwardings"];
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(file[0]["local_port"], std::stoi(t));
  EXPECT_EQ(file[1]["protocol"], "udp");
}

TEST_F(control, create_errors) {
  std::string p = port(), q = port(), held = port();
  create(p);
  // A port another program holds without a LISTEN: argument.
  int holder = listen_on_any_address(std::stoi(held));
  struct {
    fields f;
    std::string message;
    std::string reason;  // a regex, "" for no reason member
  } cases[] = {
      {{{"local_port", p}, {"remote_host", "127.0.0.1"}, {"remote_port", "1"}, {"protocol", "tcp"}},
       "端口 " + p + " 已经被占用",
       "表中已有端口 " + p + " 的转发（tcp → 127\\.0\\.0\\.1:[0-9]+）"},
      {{{"local_port", q}, {"remote_host", "127.0.0.1"}, {"remote_port", "1"}, {"protocol", "TCP"}},
       "无效的协议类型",
       ""},
      {{{"local_port", q + "x"},
        {"remote_host", "127.0.0.1"},
        {"remote_port", "1"},
        {"protocol", "tcp"}},
       "启动转发失败: " + q + "x",
       "本地端口须为 1-65535 的十进制数: " + q + "x"},
      {{{"local_port", q}, {"remote_host", "a b"}, {"remote_port", "1"}, {"protocol", "tcp"}},
       "启动转发失败: " + q,
       "远程主机只能含.*"},
      {{{"local_port", held},
        {"remote_host", "127.0.0.1"},
        {"remote_port", "1"},
        {"protocol", "tcp"}},
       "启动转发失败: " + held,
       "端口 " + held + " 已被占用: " + own_name() + " \\(PID " + std::to_string(::getpid()) +
           "\\) 在监听它"},
      {{{"local_port", q}, {"remote_host", "127.0.0.1"}, {"protocol", "tcp"}},
       "创建转发失败: 缺少表单字段 'remote_port'",
       ""},
  };
  for (const auto& c : cases) {
    json r = post("/create_forwarding", c.f);
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(r["message"], c.message);
    EXPECT_FALSE(r.contains("running_socats"));
    if (c.reason.empty()) {
      EXPECT_FALSE(r.contains("reason")) << r.dump();
    } else {
      ASSERT_TRUE(r.contains("reason")) << c.message;
      EXPECT_TRUE(std::regex_match(r["reason"].get<std::string>(), std::regex(c.reason)))
          << r["reason"];
    }
  }
  ::close(holder);
  EXPECT_FALSE(is_port_in_use(q));
  EXPECT_EQ(table_keys(get("/list_forwardings")["running_socats"]), std::vector<std::string>{p});
  EXPECT_EQ(post("/create_forwarding", cases[0].f)["reason_code"], "port_in_table");
  // A relay the table does not know: its PID and command line are the reason.
  stand_in_path path;
  std::string foreign = port();
  start_stand_in(foreign);
  json r = post("/create_forwarding", {{"local_port", foreign},
                                       {"remote_host", "127.0.0.1"},
                                       {"remote_port", "1"},
                                       {"protocol", "tcp"}});
  EXPECT_EQ(r["reason_code"], "port_in_use");
  EXPECT_TRUE(std::regex_match(r["reason"].get<std::string>(),
                               std::regex("PID " + std::to_string(relay_pids(foreign).at(0)) +
                                          " \\(.*socat TCP4-LISTEN:" + foreign +
                                          ",reuseaddr,fork.*\\) 在使用它")))
      << r.dump();
  kill_relays_of_port(std::stoi(foreign));
}

// Ports below 1024 without the right: the reason says so, with either relay
// (as another user: the tests run as root).
TEST_F(control, a_port_below_1024_without_the_right_names_the_reason) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the forked child starts threads, which ThreadSanitizer refuses after a fork";
#endif
  for (const char* relay : {"socat", "portfwd-relay"}) {
    pid_t child = ::fork();
    if (child == 0) {
      if (std::string(relay) == "portfwd-relay")
        ::setenv("PATH", (std::string(PORTFWD_RELAY_DIR) + ":" + std::getenv("PATH")).c_str(), 1);
      ::chmod(".", 0777);
      if (::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
      operation_outcome o = service::create_forwarding({"81", "127.0.0.1", "1", "tcp"});
      ::_exit(o.message == "启动转发失败: 81" &&
                      o.reason.find("没有权限监听端口 81") != std::string::npos
                  ? 0
                  : 3);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << relay << ": " << status;
  }
}

TEST_F(control, create_with_socat_missing_changes_nothing) {
  std::string saved = std::getenv("PATH");
  ::setenv("PATH", dir_.path().c_str(), 1);
  json r = create(port());
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(r["status"], "error");
  EXPECT_EQ(r["message"].get<std::string>().rfind("创建转发失败: ", 0), 0u) << r["message"];
  EXPECT_EQ(r["reason"].get<std::string>().rfind("在搜索路径中找不到 socat", 0), 0u) << r.dump();
  EXPECT_TRUE(get("/list_forwardings")["running_socats"].empty());
}

TEST_F(control, multipart_bodies_work_like_urlencoded_ones) {
  std::string p = port();
  json r = post("/create_forwarding",
                {{"local_port", p},
                 {"remote_host", "127.0.0.1"},
                 {"remote_port", echo_port()},
                 {"protocol", "tcp"}},
                true);
  EXPECT_EQ(r["status"], "success") << r.dump();
  r = post("/stop_forwarding", {{"local_port", p}}, true);
  EXPECT_EQ(r["message"], "成功停止端口转发: " + p);
}

TEST_F(control, server_answers_404_and_405) {
  EXPECT_EQ(http_get(http_, "/nowhere").status, 404);
  http_reply r = http_get(http_, "/create_forwarding");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.headers["allow"], "POST");
  EXPECT_EQ(http_post(http_, "/list_forwardings", {}).status, 405);
  EXPECT_EQ(http_get(http_, "/").status, 200);
  EXPECT_EQ(http_get(http_, "/").headers["x-content-type-options"], "nosniff");
}

TEST_F(control, update_keeps_totals_and_moves_to_the_end) {
  std::string a = port(), b = port();
  create(a);
  create(b);
  {
    mutex_lock lock(table_lock);
    running_socats.find(a)->traffic_in_total = 4096;
    running_socats.find(a)->last_traffic_in = 1;
    running_socats.find(a)->last_traffic_out = 1;
  }
  echo_server other;
  json r = post("/update_forwarding", {{"local_port_original", a},
                                       {"local_port", a},
                                       {"remote_host", "127.0.0.1"},
                                       {"remote_port", std::to_string(other.port())},
                                       {"protocol", "tcp"}});
  EXPECT_EQ(r["message"], "成功更新端口转发: " + a + " -> " + a);
  EXPECT_EQ(table_keys(r["running_socats"]), (std::vector<std::string>{b, a}));
  EXPECT_EQ(r["running_socats"][a]["traffic_in_total"], 4096);
  EXPECT_FALSE(r["running_socats"][a].contains("last_traffic_in"));
  EXPECT_EQ(r["running_socats"][a]["latency"], "Checking...");
  auto relay_count = [&] {
    int relays = 0;
    for (const auto& p : scan_processes()) relays += entry_matches_relay(p, a);
    return relays;
  };
  // The refresh's probe briefly adds a connection process; then one relay stays.
  EXPECT_TRUE(wait_until([&] { return relay_count() == 1; }));
  EXPECT_EQ(tcp_round_trip(std::stoi(a), "new target"), "new target");
  EXPECT_EQ(config()["forwardings"][1]["remote_port"], other.port());
}

TEST_F(control, update_errors_lose_nothing) {
  std::string a = port(), b = port(), c = port();
  create(a);
  create(b);
  std::string before = read_file("config.json");
  auto update = [&](const std::string& original, const std::string& local, const std::string& host,
                    const std::string& protocol) {
    return post("/update_forwarding", {{"local_port_original", original},
                                       {"local_port", local},
                                       {"remote_host", host},
                                       {"remote_port", echo_port()},
                                       {"protocol", protocol}});
  };
  struct {
    json reply;
    std::string message;
  } cases[] = {
      {update(a, b, "127.0.0.1", "tcp"), "端口 " + b + " 已经被占用"},
      {update(c, c, "127.0.0.1", "tcp"), "端口 " + c + " 未找到转发规则"},
      {update(a, c, "127.0.0.1", "TCP"), "无效的协议类型"},
      {update(a, c, "bad host!", "tcp"), "更新转发失败: " + c},
      {update(a, c + ",fork", "127.0.0.1", "tcp"), "更新转发失败: " + c + ",fork"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(k.reply["status"], "error");
    EXPECT_EQ(k.reply["message"], k.message);
  }
  json l = get("/list_forwardings")["running_socats"];
  EXPECT_EQ(table_keys(l), (std::vector<std::string>{a, b}));
  EXPECT_EQ(l[a]["status"], "running");
  EXPECT_TRUE(is_socat_running(a));
  EXPECT_EQ(tcp_round_trip(std::stoi(a), "old one"), "old one");
  EXPECT_FALSE(is_port_in_use(c));
  // A stopped forwarding's port is as taken: the update would replace it.
  EXPECT_EQ(post("/stop_forwarding", {{"local_port", b}})["status"], "success");
  json onto_stopped = update(a, b, "127.0.0.1", "tcp");
  EXPECT_EQ(onto_stopped["message"], "端口 " + b + " 已经被占用");
  l = get("/list_forwardings")["running_socats"];
  EXPECT_EQ(table_keys(l), (std::vector<std::string>{a, b}));
  EXPECT_EQ(l[b]["status"], "stopped");
}

// The update fails to bring the new relay up: the old forwarding is back as
// it was, in its place, its relay serving again.
TEST_F(control, update_whose_new_relay_cannot_bind_keeps_the_old_one_as_it_was) {
  std::string a = port(), b = port(), c = port();
  create(a);
  create(b);
  int holder = listen_on_any_address(std::stoi(c));
  json r = post("/update_forwarding", {{"local_port_original", a},
                                       {"local_port", c},
                                       {"remote_host", "127.0.0.1"},
                                       {"remote_port", echo_port()},
                                       {"protocol", "tcp"}});
  ::close(holder);
  EXPECT_EQ(r["status"], "error");
  EXPECT_EQ(r["message"], "更新转发失败: " + c);
  EXPECT_EQ(r["reason_code"], "port_in_use");
  json l = get("/list_forwardings")["running_socats"];
  EXPECT_EQ(table_keys(l), (std::vector<std::string>{a, b}));
  EXPECT_EQ(l[a]["status"], "running");
  json file = config()["forwardings"];
  EXPECT_EQ(file[0]["local_port"], std::stoi(a));
  EXPECT_EQ(file[0]["status"], "running");
  EXPECT_EQ(tcp_round_trip(std::stoi(a), "still a"), "still a");
}

// The status transitions, one request after another on one forwarding.
TEST_F(control, status_transitions) {
  std::string p = port(), missing = port();
  struct step {
    std::string path;
    std::string port;
    std::string status;   // reply status
    std::string message;  // reply message
    std::string after;    // the record's status afterwards, "" when gone
    std::string latency;  // the record's latency afterwards
  };
  create(p);
  const step steps[] = {
      {"/resume_forwarding", p, "error", "端口 " + p + " 不是停止状态", "running", "Checking..."},
      {"/stop_forwarding", p, "success", "成功停止端口转发: " + p, "stopped", "N/A"},
      {"/stop_forwarding", p, "success", "成功停止端口转发: " + p, "stopped", "N/A"},
      {"/resume_forwarding", p, "success", "成功恢复端口转发: " + p, "running", "Checking..."},
      {"/check_status", p, "success", "检测已开始，结果稍后更新", "running", "Checking..."},
      {"/stop_forwarding", missing, "error", "端口 " + missing + " 没有运行转发", "running", ""},
      {"/resume_forwarding", missing, "error", "端口 " + missing + " 没有配置信息", "running", ""},
      {"/delete_forwarding", missing, "error", "端口 " + missing + " 没有运行转发", "running", ""},
      {"/check_status", missing, "error", "端口 " + missing + " 没有运行转发", "running", ""},
      {"/delete_forwarding", p, "success", "成功删除端口转发: " + p, "", ""},
  };
  for (const auto& s : steps) {
    json r = post(s.path, {{"local_port", s.port}});
    EXPECT_EQ(r["status"], s.status) << s.path;
    EXPECT_EQ(r["message"], s.message) << s.path;
    json view = get("/list_forwardings")["running_socats"];
    if (s.after.empty()) {
      EXPECT_FALSE(view.contains(p)) << s.path;
      continue;
    }
    EXPECT_EQ(view[p]["status"], s.after) << s.path;
    if (s.status == "success") {
      EXPECT_EQ(r["running_socats"][p]["latency"], s.latency) << s.path;
      EXPECT_EQ(r["running_socats"][p]["status"], s.after) << s.path;
    }
  }
  EXPECT_FALSE(is_port_in_use(p));
  EXPECT_TRUE(config()["forwardings"].empty());
}

TEST_F(control, missing_fields_get_each_prefix) {
  const std::pair<const char*, const char*> routes[] = {
      {"/update_forwarding", "更新转发失败: "}, {"/stop_forwarding", "停止转发失败: "},
      {"/resume_forwarding", "恢复转发失败: "}, {"/delete_forwarding", "删除转发失败: "},
      {"/check_status", "状态检查失败: "},      {"/create_forwarding", "创建转发失败: "}};
  for (const auto& [path, prefix] : routes) {
    json r = post(path, {});
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(r["message"].get<std::string>().rfind(prefix, 0), 0u) << r["message"];
  }
}

TEST_F(control, stop_closes_open_connections_and_frees_the_port) {
  std::string p = port();
  create(p);
  tcp_connection held(std::stoi(p));
  ASSERT_TRUE(held.send_all("hello"));
  ASSERT_EQ(held.receive(5), "hello");
  EXPECT_EQ(post("/stop_forwarding", {{"local_port", p}})["status"], "success");
  EXPECT_TRUE(held.closed_by_peer());
  EXPECT_EQ(post("/delete_forwarding", {{"local_port", p}})["status"], "success");
  EXPECT_EQ(create(p)["status"], "success");
}

TEST_F(control, check_reports_checking_then_the_measured_latency) {
  std::string p = port();
  create(p);
  ASSERT_TRUE(wait_until(
      [&] { return get("/list_forwardings")["running_socats"][p]["latency"] != "Checking..."; }));
  json r = post("/check_status", {{"local_port", p}});
  EXPECT_EQ(r["running_socats"][p]["latency"], "Checking...");
  EXPECT_TRUE(wait_until([&] {
    return std::regex_match(
        get("/list_forwardings")["running_socats"][p]["latency"].get<std::string>(), measured);
  }));
}

TEST_F(control, traffic_and_system_figures) {
  std::string p = port();
  create(p);
  std::string payload(300000, 'x');
  EXPECT_EQ(tcp_round_trip(std::stoi(p), payload).size(), payload.size());
  json t = get("/forwarding_traffic");
  EXPECT_EQ(t["status"], "success");
  std::string in = t["traffic_data"][p]["traffic_in_total"];
  EXPECT_TRUE(std::regex_match(in, std::regex("[0-9]+\\.[0-9]{2} (KB|MB)"))) << in;
  json s = get("/system_info");
  EXPECT_EQ(s.size(), 4u);
  EXPECT_TRUE(s["cpu_usage"].is_number());
  EXPECT_GE(s["memory_usage"].get<double>(), 0.0);
  EXPECT_LE(s["memory_usage"].get<double>(), 100.0);
  EXPECT_TRUE(s["network_sent"].is_number_integer());
  EXPECT_TRUE(s["network_received"].is_number_integer());
}

// Ports and hosts that socat would misread are refused before anything
// starts, and every later save still works.
TEST_F(control, ports_and_hosts_out_of_range_are_refused_first) {
  std::string q = port();
  auto create_with = [&](const std::string& local, const std::string& host,
                         const std::string& remote) {
    return post("/create_forwarding", {{"local_port", local},
                                       {"remote_host", host},
                                       {"remote_port", remote},
                                       {"protocol", "tcp"}});
  };
  const std::string range = ": 端口须为 1-65535 的十进制数，且不以 0 开头";
  struct {
    std::string local, host, remote, message;
  } cases[] = {
      {"99999", "127.0.0.1", "1", "无效的端口 '99999'" + range},
      {"0", "127.0.0.1", "1", "无效的端口 '0'" + range},
      {"65536", "127.0.0.1", "1", "无效的端口 '65536'" + range},
      {"0" + q, "127.0.0.1", "1", "无效的端口 '0" + q + "'" + range},
      {q, "127.0.0.1", "9223372036854775808", "无效的端口 '9223372036854775808'" + range},
      {q, "127.0.0.1", "0", "无效的端口 '0'" + range},
      {q, std::string(254, 'a'), "1", "启动转发失败: " + q},
      {q, "-h", "1", "启动转发失败: " + q},
  };
  for (const auto& c : cases) {
    json r = create_with(c.local, c.host, c.remote);
    EXPECT_EQ(r["status"], "error") << c.local << " " << c.remote;
    EXPECT_EQ(r["message"], c.message);
  }
  for (const char* p : {"99999", "34463", "0", "65536"}) EXPECT_FALSE(is_port_in_use(p)) << p;
  EXPECT_FALSE(is_port_in_use(q));
  // The largest and smallest valid values, and a 253-character host, pass
  // the check (the host does not resolve, so the relay still comes up).
  EXPECT_EQ(create_with(q, std::string(253, 'a'), "65535")["status"], "success");
  std::string a = port();
  json bad_update = post("/update_forwarding", {{"local_port_original", q},
                                                {"local_port", "70000"},
                                                {"remote_host", "127.0.0.1"},
                                                {"remote_port", "1"},
                                                {"protocol", "tcp"}});
  EXPECT_EQ(bad_update["message"], "无效的端口 '70000'" + range);
  EXPECT_TRUE(is_socat_running(q));
  EXPECT_EQ(create(a)["status"], "success");
  EXPECT_EQ(post("/stop_forwarding", {{"local_port", a}})["status"], "success");
  EXPECT_EQ(config()["forwardings"].size(), 2u);
}

// The post processor hands over a trailing empty value only when it is done.
TEST_F(control, an_empty_last_field_is_present_and_empty) {
  auto raw_post = [&](const std::string& path, const std::string& body) {
    http_reply r = http_raw(http_, "POST " + path +
                                       " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                       "Connection: close\r\n"
                                       "Content-Type: application/x-www-form-urlencoded\r\n"
                                       "Content-Length: " +
                                       std::to_string(body.size()) + "\r\n\r\n" + body);
    return json::parse(r.body);
  };
  EXPECT_EQ(raw_post("/stop_forwarding", "local_port=")["message"], "端口  没有运行转发");
  EXPECT_EQ(raw_post("/create_forwarding",
                     "local_port=" + port() + "&remote_host=h&remote_port=1&protocol=")["message"],
            "无效的协议类型");
}

// A change whose save fails is in effect; the reply says so as a warning.
TEST_F(control, a_failed_save_answers_success_with_a_warning) {
  ASSERT_EQ(::mkdir("config.json", 0700), 0);  // the rename over it fails
  std::string p = port();
  json r = create(p);
  EXPECT_EQ(r["status"], "success");
  EXPECT_EQ(r["message"], "成功创建 TCP 端口转发: " + p + " -> 127.0.0.1:" + echo_port());
  EXPECT_EQ(r["warning"].get<std::string>().rfind("保存配置失败: ", 0), 0u) << r.dump();
  EXPECT_TRUE(is_socat_running(p));
  ::rmdir("config.json");
  r = post("/stop_forwarding", {{"local_port", p}});
  EXPECT_FALSE(r.contains("warning"));
}

// The metrics an alert watches: whether the last load read config.json
// whole, whether the last save wrote it, and how many saves have failed.
TEST_F(control, metrics_tell_how_config_json_fares) {
  auto metric = [&](const std::string& name) {
    std::smatch m;
    std::string body = http_get(http_, "/metrics").body;
    if (!std::regex_search(body, m, std::regex("\n" + name + " ([0-9]+)\n"))) return -1.0;
    return std::stod(m[1]);
  };
  EXPECT_EQ(metric("portfwd_config_last_load_successful"), 1);
  EXPECT_EQ(metric("portfwd_config_last_save_successful"), 1);
  double failures = metric("portfwd_config_save_failures_total");
  ASSERT_GE(failures, 0);
  std::remove("config.json");
  ASSERT_EQ(::mkdir("config.json", 0700), 0);  // the rename over it fails
  std::string p = port();
  EXPECT_EQ(create(p)["status"], "success");
  EXPECT_EQ(metric("portfwd_config_last_save_successful"), 0);
  double failed = metric("portfwd_config_save_failures_total");  // the scrape retried it too
  EXPECT_GT(failed, failures);
  ::rmdir("config.json");
  post("/delete_forwarding", {{"local_port", p}});
  // The failures so far: a retry (the owed save's timer, a scrape) may have
  // failed too before the directory went.  Read without a scrape, which
  // would read the relays' totals and owe a save.
  failed = static_cast<double>(service::config_file_health_now().save_failures);
  // Straight after the delete's save nothing is owed that the page's reload
  // would write over the broken file first (a scrape may owe the totals).
  write_file("config.json", "{broken");
  EXPECT_EQ(http_get(http_, "/").status, 200);
  EXPECT_EQ(metric("portfwd_config_last_load_successful"), 0);
  EXPECT_EQ(metric("portfwd_config_last_save_successful"), 1);
  EXPECT_EQ(metric("portfwd_config_save_failures_total"), failed) << "a failed load is no failed save";
  write_file("config.json", "{\"forwardings\": []}");
  EXPECT_EQ(http_get(http_, "/").status, 200);
  EXPECT_EQ(metric("portfwd_config_last_load_successful"), 1);
}

// The table as code: a document is planned against the table (nothing
// changes), then carried out; a second apply of it plans nothing.
TEST_F(control, apply_plans_a_document_then_carries_it_out) {
  std::string same = port(), labelled = port(), stopped = port(), moved = port(), fresh = port(),
              fresh_stopped = port(), held = port(), gone = port();
  create(same);
  create(labelled);
  create(stopped);
  post("/stop_forwarding", {{"local_port", stopped}});
  create(moved);
  create(gone);
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(held)));
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::listen(holder, 1);
  auto row = [&](const std::string& p, const std::string& status = "running",
                 const std::string& remote = "") {
    json r;
    r["protocol"] = "tcp";
    r["local_port"] = std::stoi(p);
    r["remote_host"] = "127.0.0.1";
    r["remote_port"] = std::stoi(remote.empty() ? echo_port() : remote);
    r["status"] = status;
    return r;
  };
  json doc;
  doc["forwardings"] = json::array({row(same), row(labelled), row(stopped), row(moved, "running", "9"),
                                    row(fresh), row(fresh_stopped, "stopped"), row(held),
                                    row("0"), row(fresh)});
  doc["forwardings"][1]["note"] = "给测试组";
  std::string text = doc.dump();
  json plan = post("/apply", {{"document", text}});
  ASSERT_EQ(plan["status"], "success") << plan.dump();
  EXPECT_EQ(plan["dry_run"], true);
  EXPECT_FALSE(plan.contains("outcomes"));
  struct {
    std::string port, action, code;
  } expected[] = {{same, "same", ""},
                  {labelled, "annotate", ""},
                  {stopped, "resume", ""},
                  {moved, "update", ""},
                  {fresh, "create", ""},
                  {fresh_stopped, "create", ""},
                  {held, "refused", "port_in_use"},
                  {"0", "refused", "bad_port"},
                  {fresh, "refused", "duplicate_port"}};
  ASSERT_EQ(plan["plan"].size(), std::size(expected)) << plan.dump();
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].port + " " + expected[i].action);
    const json& r = plan["plan"][i];
    EXPECT_EQ(r["local_port"], expected[i].port);
    EXPECT_EQ(r["action"], expected[i].action);
    if (!expected[i].code.empty()) {
      EXPECT_EQ(r["reason_code"], expected[i].code) << r.dump();
    }
  }
  EXPECT_EQ(plan["plan"][1]["changes"]["note"]["to"], "给测试组");
  EXPECT_EQ(plan["plan"][2]["changes"]["status"]["to"], "running");
  EXPECT_EQ(plan["plan"][3]["changes"]["remote_port"]["from"], echo_port());
  EXPECT_EQ(plan["plan"][3]["changes"]["remote_port"]["to"], "9");
  // A plan changes nothing.
  EXPECT_EQ(table_keys(get("/list_forwardings")["running_socats"]),
            (std::vector<std::string>{same, labelled, stopped, moved, gone}));
  EXPECT_FALSE(is_socat_running(fresh));
  // With prune, what the document does not list goes too.
  json pruned = post("/apply", {{"document", text}, {"prune", "1"}});
  ASSERT_EQ(pruned["plan"].size(), std::size(expected) + 1);
  EXPECT_EQ(pruned["plan"].back()["local_port"], gone);
  EXPECT_EQ(pruned["plan"].back()["action"], "delete");
  // Carried out, in file order, the deletes last.
  pid_t kept = relay_pids(labelled).at(0);
  json done = post("/apply", {{"document", text}, {"dry_run", "0"}, {"prune", "1"}});
  ASSERT_EQ(done["status"], "success") << done.dump();
  ASSERT_EQ(done["outcomes"].size(), std::size(expected) + 1);
  for (const json& o : done["outcomes"]) {
    bool refused = o["action"] == "refused";
    EXPECT_EQ(o["status"], refused ? "error" : "success") << o.dump();
  }
  EXPECT_EQ(done["applied"], 6);
  EXPECT_EQ(done["failed"], 3);
  json l = get("/list_forwardings")["running_socats"];
  EXPECT_EQ(table_keys(l),
            (std::vector<std::string>{same, labelled, stopped, moved, fresh, fresh_stopped}));
  EXPECT_EQ(l[labelled]["note"], "给测试组");
  EXPECT_EQ(relay_pids(labelled).at(0), kept) << "a note changes no relay";
  EXPECT_EQ(l[stopped]["status"], "running");
  EXPECT_EQ(l[moved]["remote_port"], "9");
  EXPECT_EQ(l[fresh_stopped]["status"], "stopped");
  EXPECT_TRUE(is_socat_running(fresh));
  EXPECT_FALSE(is_socat_running(fresh_stopped));
  EXPECT_FALSE(is_socat_running(gone));
  EXPECT_EQ(tcp_round_trip(std::stoi(fresh), "applied"), "applied");
  // Each change went through the operations, into the history.
  json history = get("/changes")["changes"];
  EXPECT_EQ(history[0]["operation"], "delete_forwarding");
  // Applied again: nothing to do.
  json again = post("/apply", {{"document", text}, {"dry_run", "0"}});
  for (const json& r : again["plan"])
    EXPECT_TRUE(r["action"] == "same" || r["action"] == "refused") << r.dump();
  EXPECT_EQ(again["applied"], 0);
  ::close(holder);
  // What cannot be a plan says why.
  for (const char* bad : {"{broken", "[1, 2]"}) {
    json r = post("/apply", {{"document", bad}});
    EXPECT_EQ(r["status"], "error") << bad;
    EXPECT_EQ(r["message"].get<std::string>().rfind("应用失败: ", 0), 0u) << r.dump();
  }
  EXPECT_EQ(post("/apply", {{"document", text}, {"dry_run", "yes"}})["status"], "error");
}

// A hundred new rows are launched together: one launch check for all of
// them, not a hundred (with socat or portfwd-relay, whichever is on PATH).
TEST_F(control, apply_launches_a_hundred_new_rows_together) {
  json doc;
  doc["forwardings"] = json::array();
  std::vector<std::string> ports;
  for (int i = 0; i < 100; ++i) {
    ports.push_back(port());
    json r;
    r["protocol"] = i % 10 ? "tcp" : "udp";
    r["local_port"] = std::stoi(ports.back());
    r["remote_host"] = "127.0.0.1";
    r["remote_port"] = echo_.port();
    r["status"] = "running";
    doc["forwardings"].push_back(r);
  }
  auto started = std::chrono::steady_clock::now();
  json done = post("/apply", {{"document", doc.dump()}, {"dry_run", "0"}});
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(done["status"], "success");
  EXPECT_EQ(done["applied"], 100) << done.dump().substr(0, 2000);
  std::printf("100 new rows applied in %.2f s\n", took);
  EXPECT_EQ(table_keys(get("/list_forwardings")["running_socats"]), ports);
  for (size_t i = 1; i < ports.size(); i += 33)
    EXPECT_EQ(tcp_round_trip(std::stoi(ports[i]), "batch"), "batch") << ports[i];
  json again = post("/apply", {{"document", doc.dump()}});
  for (const json& r : again["plan"]) EXPECT_EQ(r["action"], "same");
}

// HEAD and a navigation from another site get the page without the reload
// that restarts every relay; the page's own load reloads.
TEST_F(control, head_and_cross_site_navigation_restart_nothing) {
  std::string p = port();
  create(p);
  // The refresh's probe connection has its own socat process for a moment.
  ASSERT_TRUE(wait_for_refreshes(std::chrono::seconds(10)));
  ASSERT_TRUE(wait_until([&] { return relay_pids(p).size() == 1; }));
  pid_t before = relay_pids(p).at(0);
  for (const char* request :
       {"HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nSec-Fetch-Site: cross-site\r\n"
        "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n\r\n"}) {
    http_reply page = http_raw(http_, request);
    EXPECT_EQ(page.status, 200) << request;
    EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_EQ(relay_pids(p), std::vector<pid_t>{before}) << request;
  }
  EXPECT_EQ(http_get(http_, "/").status, 200);
  EXPECT_TRUE(wait_until([&] {
    auto now = relay_pids(p);
    return now.size() == 1 && now[0] != before;
  }));
}

// Health beyond the stored status: the relay from the process listing, the
// backend from a connect of the program's own.
TEST_F(control, health_tells_relay_and_backend_apart) {
  std::string live = port(), closed = port(), udp = port(), nobody = port();
  create(live);
  create(closed, "tcp", nobody);
  create(udp, "udp");
  ASSERT_TRUE(wait_for_refreshes(std::chrono::seconds(10)));
  http_reply r = http_get(http_, "/forwarding_health");
  EXPECT_EQ(r.status, 200);
  json h = json::parse(r.body);
  EXPECT_EQ(h["status"], "success");
  json f = h["forwarding_health"];
  EXPECT_EQ(table_keys(f), (std::vector<std::string>{live, closed, udp}));
  EXPECT_EQ(f[live]["relay_alive"], true);
  EXPECT_GE(f[live]["relay_processes"].get<int>(), 1);
  EXPECT_TRUE(f[live]["backend_ms"].is_number()) << f.dump();
  EXPECT_TRUE(f[live]["backend_error"].is_null());
  EXPECT_TRUE(f[closed]["backend_ms"].is_null());
  EXPECT_EQ(f[closed]["backend_error"], "Connection refused");
  EXPECT_TRUE(f[udp]["backend_ms"].is_null());
  EXPECT_TRUE(f[udp]["backend_error"].is_null());
  for (pid_t pid : relay_pids(live)) ::kill(pid, SIGKILL);
  EXPECT_TRUE(wait_until([&] {
    return json::parse(http_get(http_, "/forwarding_health")
                           .body)["forwarding_health"][live]["relay_alive"] == false;
  }));
  // The stored status is not what tells it.
  EXPECT_EQ(get("/list_forwardings")["running_socats"][live]["status"], "running");
  // The health stays out of the file and the other replies.
  EXPECT_EQ(read_file("config.json").find("backend"), std::string::npos);
  EXPECT_FALSE(get("/list_forwardings")["running_socats"][live].contains("relay_alive"));
}

// The scrape by Prometheus' own checker, when it is installed.
TEST_F(control, metrics_pass_promtool) {
  if (std::system("command -v promtool > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  std::string p = port(), u = port();
  create(p);
  create(u, "udp");
  ASSERT_TRUE(wait_for_refreshes(std::chrono::seconds(10)));
  http_reply m = http_get(http_, "/metrics");
  ASSERT_EQ(m.status, 200);
  write_file("metrics.txt", m.body);
  int rc = std::system("promtool check metrics < metrics.txt > promtool.txt 2>&1");
  EXPECT_EQ(rc, 0) << read_file("promtool.txt") << "\n" << m.body;
  EXPECT_EQ(read_file("promtool.txt"), "") << m.body;
  EXPECT_NE(m.body.find("portfwd_backend_up{local_port=\"" + p + "\""), std::string::npos);
  EXPECT_EQ(m.body.find("portfwd_backend_up{local_port=\"" + u + "\""), std::string::npos);
  // Every metric the shipped alerting rules watch is one the program exports
  // (their unit tests feed them made-up series).
  std::string rules = read_file(PORTFWD_SOURCE_DIR "/packaging/prometheus/portfwd-rules.yml");
  std::regex name("portfwd_[a-z_]+");
  size_t watched = 0;
  for (auto it = std::sregex_iterator(rules.begin(), rules.end(), name); it != std::sregex_iterator();
       ++it, ++watched)
    EXPECT_NE(m.body.find("# TYPE " + it->str() + " "), std::string::npos) << it->str();
  EXPECT_GE(watched, 6u);
}

}  // namespace
}  // namespace portfwd

namespace portfwd {
namespace {

// Every UDP check runs nc -u from a fresh local port, and the system's socat
// forks a process per peer that would live for 600 s: after the probe that
// process is ended, so checks do not pile up relays.  With either relay.
class udp_checks : public control, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    saved_path_ = std::getenv("PATH");
    if (std::string(GetParam()) == "portfwd-relay")
      ::setenv("PATH", (std::string(PORTFWD_RELAY_DIR) + ":" + saved_path_).c_str(), 1);
    control::SetUp();
  }
  void TearDown() override {
    control::TearDown();
    ::setenv("PATH", saved_path_.c_str(), 1);
  }
  std::string saved_path_;
};

TEST_P(udp_checks, leave_no_per_peer_processes_behind) {
  std::string p = port();
  ASSERT_EQ(create(p, "udp")["status"], "success");
  for (int round = 0; round < 150; ++round)
    ASSERT_EQ(post("/check_status", {{"local_port", p}})["status"], "success");
  ASSERT_TRUE(wait_for_refreshes(std::chrono::seconds(60)));
  // The last probes' peers are ended once those probes are gone.
  EXPECT_TRUE(wait_until([&] { return relay_pids(p).size() <= 3; }, std::chrono::seconds(8)))
      << relay_pids(p).size() << " processes";
  // From another loopback address: the sweep ends a probe's peer by its
  // exact address and port, so a client at a port a probe just had is left
  // alone.
  EXPECT_EQ(udp_round_trip_from("127.0.0.2", std::stoi(p), "still relays", 5000), "still relays");
}

INSTANTIATE_TEST_SUITE_P(relays, udp_checks, ::testing::Values("socat", "portfwd-relay"),
                         [](const auto& info) {
                           return std::string(info.param) == "socat" ? "socat" : "portfwd_relay";
                         });

}  // namespace
}  // namespace portfwd

namespace portfwd {
namespace {

// Page loads that come together share reloads: twenty at once restart the
// relay a few times, not twenty times over, and every one is answered by a
// reload that began after it came (a hand edit made before them all shows
// in each page).
TEST_F(control, page_loads_that_come_together_share_a_reload) {
  std::string p = port(), q = port();
  ASSERT_EQ(create(p)["status"], "success");
  ASSERT_TRUE(wait_for_refreshes(std::chrono::seconds(10)));
  json file = json::parse(read_file("config.json"));
  json added = file["forwardings"][0];
  added["local_port"] = std::stoi(q);
  added["status"] = "stopped";
  file["forwardings"].push_back(added);
  write_file("config.json", file.dump(4));
  capture_stdout();
  std::vector<http_reply> pages(20);
  std::vector<std::thread> loads;
  for (http_reply& page : pages)
    loads.emplace_back([&] {
      page = http_raw(http_, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                      30000);
    });
  for (std::thread& t : loads) t.join();
  std::string out = captured_stdout();
  for (const http_reply& page : pages) {
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<li>" + q + " tcp"), std::string::npos);
  }
  size_t restarts = 0;
  for (size_t at = out.find("清理端口 " + p); at != std::string::npos;
       at = out.find("清理端口 " + p, at + 1))
    ++restarts;
  EXPECT_GE(restarts, 1u) << out;
  EXPECT_LE(restarts, 4u) << out;
  EXPECT_TRUE(is_socat_running(p));
}

// While a reload holds the table, every read route answers at once from the
// last published view and says so; writes wait for the lock.
TEST_F(control, reads_never_wait_for_a_reload) {
  std::string p = port();
  ASSERT_EQ(create(p)["status"], "success");
  ASSERT_TRUE(wait_for_refreshes(std::chrono::seconds(10)));
  json before = get("/list_forwardings")["running_socats"];
  json health_before = get("/forwarding_health")["forwarding_health"];
  std::optional<std::thread> writer;
  std::atomic<bool> written{false};
  {
    reload_marker reloading;
    mutex_lock held(table_lock);
    running_socats.clear();  // half-way through a reload
    auto read = [&](const std::string& path) {
      return http_raw(
          http_, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 3000);
    };
    json list = json::parse(read("/list_forwardings").body);
    EXPECT_EQ(list["reloading"], true);
    EXPECT_EQ(list["running_socats"], before);
    json traffic = json::parse(read("/forwarding_traffic").body);
    EXPECT_EQ(traffic["reloading"], true);
    EXPECT_EQ(traffic["traffic_data"][p]["traffic_in_total"], "0 B");
    // Health answers with its last snapshot from before the reload.
    json health = json::parse(read("/forwarding_health").body);
    EXPECT_EQ(health["reloading"], true);
    EXPECT_EQ(health["forwarding_health"], health_before);
    json system = json::parse(read("/system_info").body);
    EXPECT_EQ(system["reloading"], true);
    EXPECT_TRUE(system.contains("cpu_usage"));
    http_reply metrics = read("/metrics");
    EXPECT_EQ(metrics.status, 200);
    EXPECT_NE(metrics.body.find("portfwd_reload_in_progress 1\n"), std::string::npos);
    EXPECT_NE(metrics.body.find("portfwd_forwarding_up{local_port=\"" + p), std::string::npos);
    // A write waits for the lock.
    writer.emplace([&] {
      post("/check_status", {{"local_port", p}});
      written = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(written.load());
    running_socats.assign(p, record_of(before[p]));
  }
  writer->join();
  EXPECT_TRUE(written.load());
  json after = get("/list_forwardings");
  EXPECT_FALSE(after.contains("reloading"));
}

}  // namespace
}  // namespace portfwd

namespace portfwd {
namespace {

TEST_F(control, every_change_through_the_api_is_in_the_history) {
  std::string p = port();
  ASSERT_EQ(create(p)["status"], "success");
  EXPECT_EQ(post("/delete_forwarding", {{"local_port", "1"}})["status"], "error");
  json history = get("/changes");
  EXPECT_EQ(history["status"], "success");
  ASSERT_EQ(history["changes"].size(), 2u);
  EXPECT_EQ(history["changes"][0]["operation"], "delete_forwarding");
  EXPECT_EQ(history["changes"][0]["outcome"], "error");
  EXPECT_EQ(history["changes"][0]["message"], "端口 1 没有运行转发");
  EXPECT_EQ(history["changes"][1]["operation"], "create_forwarding");
  EXPECT_EQ(history["changes"][1]["client"], "127.0.0.1");
  EXPECT_EQ(history["changes"][1]["fields"]["local_port"], p);
  EXPECT_EQ(history["changes"][1]["outcome"], "success");
  // The page goes further back by asking for more; a count it cannot read
  // is the usual 50.
  EXPECT_EQ(get("/changes?count=1")["changes"].size(), 1u);
  for (const char* count : {"0", "x", "99999", "-1"})
    EXPECT_GE(get(std::string("/changes?count=") + count)["changes"].size(), 1u) << count;
}

}  // namespace
}  // namespace portfwd
