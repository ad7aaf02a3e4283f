// The operations called directly, without HTTP: outcomes, the table and the
// file they leave, with real socat on loopback.
#include "service/operations.h"

#include <gtest/gtest.h>

#include "relay/relay_rule.h"
#include "support/relay_fixture.h"
#include "support/test_support.h"

namespace portfwd {
namespace {

using namespace support;

class operations : public relay_fixture {
 protected:
  forwarding_spec spec(const std::string& local, const std::string& protocol = "tcp") {
    return {local, "127.0.0.1", echo_port(), protocol};
  }
};

TEST_F(operations, a_forwarding_through_its_whole_life) {
  std::string a = port(), b = port();
  operation_outcome o = service::create_forwarding(spec(a));
  ASSERT_TRUE(o.success) << o.message;
  EXPECT_EQ(o.table[a]["status"], "running");
  EXPECT_EQ(tcp_round_trip(std::stoi(a), "direct"), "direct");
  o = service::update_forwarding(a, spec(b));
  ASSERT_TRUE(o.success) << o.message;
  EXPECT_EQ(o.message, "成功更新端口转发: " + a + " -> " + b);
  EXPECT_FALSE(is_socat_running(a));
  EXPECT_TRUE(is_socat_running(b));
  EXPECT_EQ(service::stop_forwarding(b).message, "成功停止端口转发: " + b);
  EXPECT_FALSE(is_socat_running(b));
  EXPECT_EQ(service::resume_forwarding(b).message, "成功恢复端口转发: " + b);
  EXPECT_EQ(tcp_round_trip(std::stoi(b), "again"), "again");
  o = service::delete_forwarding(b);
  EXPECT_TRUE(o.success);
  EXPECT_TRUE(o.table.empty());
  EXPECT_EQ(read_file("config.json"), "{\n    \"forwardings\": []\n}");
}

TEST_F(operations, errors_are_outcomes_and_change_nothing) {
  std::string a = port(), missing = port();
  ASSERT_TRUE(service::create_forwarding(spec(a)).success);
  const std::pair<operation_outcome, std::string> cases[] = {
      {service::create_forwarding(spec(a)), "端口 " + a + " 已经被占用"},
      {service::create_forwarding(spec(missing, "TCP")), "无效的协议类型"},
      {service::update_forwarding(missing, spec(missing)), "端口 " + missing + " 未找到转发规则"},
      {service::stop_forwarding(missing), "端口 " + missing + " 没有运行转发"},
      {service::resume_forwarding(missing), "端口 " + missing + " 没有配置信息"},
      {service::resume_forwarding(a), "端口 " + a + " 不是停止状态"},
      {service::delete_forwarding(missing), "端口 " + missing + " 没有运行转发"},
      {service::check_status(missing), "端口 " + missing + " 没有运行转发"},
  };
  for (const auto& [outcome, message] : cases) {
    EXPECT_FALSE(outcome.success) << message;
    EXPECT_EQ(outcome.message, message);
  }
  // A forwarding to its own listen address is refused, with the reason,
  // before anything starts; an update onto one keeps the old forwarding.
  std::string self = port();
  operation_outcome loop = service::create_forwarding({self, "localhost", self, "tcp"});
  EXPECT_EQ(loop.message, "启动转发失败: " + self);
  EXPECT_NE(loop.reason.find("自己的监听地址"), std::string::npos) << loop.reason;
  EXPECT_FALSE(is_socat_running(self));
  loop = service::update_forwarding(a, {a, "127.0.0.1", a, "tcp"});
  EXPECT_EQ(loop.message, "更新转发失败: " + a);
  EXPECT_NE(loop.reason.find("自己的监听地址"), std::string::npos) << loop.reason;
  EXPECT_EQ(tcp_round_trip(std::stoi(a), "still"), "still");
  mutex_lock lock(table_lock);
  EXPECT_EQ(running_socats.keys(), std::vector<std::string>{a});
  EXPECT_EQ(running_socats.find(a)->status, "running");
}

// A name or note change touches nothing else: the relay keeps its process
// and its open connections, the row its place, a stopped forwarding stays
// stopped; the file has the labels.
TEST_F(operations, annotating_changes_the_labels_alone) {
  std::string a = port(), b = port();
  ASSERT_TRUE(service::create_forwarding(spec(a)).success);
  ASSERT_TRUE(service::create_forwarding(spec(b)).success);
  ASSERT_TRUE(service::stop_forwarding(b).success);
  tcp_connection open(std::stoi(a));
  ASSERT_TRUE(open.send_all("x"));
  ASSERT_EQ(open.receive(1), "x");
  std::vector<pid_t> relays = relay_pids(a);
  operation_outcome o = service::annotate_forwarding(a, std::string("web"), std::nullopt);
  ASSERT_TRUE(o.success) << o.message;
  EXPECT_EQ(o.message, "成功修改端口转发的名称和备注: " + a);
  EXPECT_EQ(o.table[a]["name"], "web");
  o = service::annotate_forwarding(b, std::nullopt, std::string("spare"));
  ASSERT_TRUE(o.success) << o.message;
  EXPECT_EQ(o.table[b]["status"], "stopped");
  EXPECT_EQ(relay_pids(a), relays);
  EXPECT_TRUE(relay_pids(b).empty());
  ASSERT_TRUE(open.send_all("y"));
  EXPECT_EQ(open.receive(1), "y");
  std::string file = read_file("config.json");
  EXPECT_LT(file.find("\"web\""), file.find("\"spare\""));
  EXPECT_LT(file.find(a), file.find(b)) << "the rows keep their places";
  o = service::annotate_forwarding(a, std::string(""), std::nullopt);
  EXPECT_TRUE(o.success);
  EXPECT_FALSE(o.table[a].contains("name")) << "an empty name clears it";
  std::string missing = port();
  EXPECT_EQ(service::annotate_forwarding(missing, std::string("x"), std::nullopt).message,
            "端口 " + missing + " 未找到转发规则");
  EXPECT_EQ(service::annotate_forwarding(a, std::string(65, 'n'), std::nullopt).message,
            "名称最多 64 个字符");
}

// The bytes a relay moved since the last reading reach the totals when it is
// ended (stop, update), and a resumed forwarding counts its new relay from
// zero rather than from the old one's last reading.
TEST_F(operations, a_relay_ended_has_its_last_bytes_counted) {
  std::string a = port(), b = port();
  auto moved = [](const std::string& p, size_t n) {
    tcp_connection c(std::stoi(p));
    ASSERT_TRUE(c.send_all(std::string(n, 'm')));
    ASSERT_EQ(c.receive(n, 10000).size(), n);
  };
  auto total_in = [](const operation_outcome& o, const std::string& p) {
    return o.table[p]["traffic_in_total"].get<std::uint64_t>();
  };
  ASSERT_TRUE(service::create_forwarding(spec(a)).success);
  moved(a, 500000);
  // No reading in between: the stop takes it.
  operation_outcome stopped = service::stop_forwarding(a);
  std::uint64_t after_stop = total_in(stopped, a);
  EXPECT_GE(after_stop, 2u * 500000) << "read from the client, and from the backend";
  ASSERT_TRUE(service::resume_forwarding(a).success);
  moved(a, 400000);
  operation_outcome updated = service::update_forwarding(a, spec(b));
  ASSERT_TRUE(updated.success) << updated.message;
  EXPECT_GE(total_in(updated, b), after_stop + 2u * 400000);
}

}  // namespace
}  // namespace portfwd
