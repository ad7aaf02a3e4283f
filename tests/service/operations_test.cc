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
  mutex_lock lock(table_lock);
  EXPECT_EQ(running_socats.keys(), std::vector<std::string>{a});
  EXPECT_EQ(running_socats.find(a)->status, "running");
}

}  // namespace
}  // namespace portfwd
