// The service layer against a pretend table of processes and a moved clock
// (support/fake_processes.h): the operations, the restore, the status
// refresh, the traffic totals and the health readings in milliseconds, with
// the exact argument vectors, environments and signals they give.  What
// needs real relays and real sockets is tested beside these with socat and
// portfwd-relay.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <regex>

#include "monitor/traffic.h"
#include "relay/instance_marker.h"
#include "service/health.h"
#include "service/operations.h"
#include "service/refresh.h"
#include "service/restore.h"
#include "service/transfer.h"
#include "state/forwarding_table.h"
#include "support/fake_processes.h"
#include "support/test_support.h"

namespace portfwd {
namespace {

using namespace support;
using json = nlohmann::ordered_json;
using signals = std::vector<std::pair<pid_t, int>>;
using words = std::vector<std::string>;

class in_process : public ::testing::Test {
 protected:
  void SetUp() override { started_ = std::chrono::steady_clock::now(); }
  void TearDown() override {
    EXPECT_TRUE(wait_for_refreshes(std::chrono::seconds(5)));
    {
      mutex_lock lock(table_lock);
      running_socats.clear();
    }
    std::printf("in process: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - started_)
                                           .count()));
  }
  std::string port() { return std::to_string(free_port()); }
  forwarding_spec spec(const std::string& local, const std::string& remote_port = "9",
                       const std::string& protocol = "tcp") {
    return {local, "127.0.0.1", remote_port, protocol};
  }
  std::string status_of(const std::string& p) {
    mutex_lock lock(table_lock);
    const forwarding_info* info = running_socats.find(p);
    return info ? info->status : "absent";
  }
  pid_t only_relay_of(const std::string& p) {
    std::vector<pid_t> relays = fake_.relays_of(p);
    EXPECT_EQ(relays.size(), 1u) << p;
    return relays.empty() ? 0 : relays[0];
  }

  std::chrono::steady_clock::time_point started_;
  scratch_dir dir_;
  working_dir cwd_{dir_.path()};
  fake_processes fake_;
};

TEST_F(in_process, a_forwarding_through_its_whole_life) {
  std::string a = port(), b = port();
  operation_outcome o = service::create_forwarding(spec(a));
  ASSERT_TRUE(o.success) << o.message << " " << o.reason;
  pid_t first = only_relay_of(a);
  EXPECT_EQ(fake_.argv_of(first),
            (words{"socat", "TCP4-LISTEN:" + a + ",reuseaddr,fork", "TCP4:127.0.0.1:9"}));
  EXPECT_EQ(fake_.environment_of(first), words{instance_marker()});
  EXPECT_EQ(o.table[a]["status"], "running");
  // An update ends the old relay with SIGTERM and starts the new one.
  o = service::update_forwarding(a, spec(b, "10", "udp"));
  ASSERT_TRUE(o.success) << o.message << " " << o.reason;
  EXPECT_EQ(o.message, "成功更新端口转发: " + a + " -> " + b);
  EXPECT_TRUE(fake_.relays_of(a).empty());
  pid_t second = only_relay_of(b);
  EXPECT_EQ(
      fake_.argv_of(second),
      (words{"socat", "-T", "600", "UDP4-LISTEN:" + b + ",reuseaddr,fork", "UDP4:127.0.0.1:10"}));
  EXPECT_EQ(fake_.signals(), (signals{{first, SIGTERM}}));
  // Stop, resume (a new relay), delete.
  EXPECT_EQ(service::stop_forwarding(b).message, "成功停止端口转发: " + b);
  EXPECT_TRUE(fake_.relays_of(b).empty());
  EXPECT_EQ(status_of(b), "stopped");
  EXPECT_EQ(service::resume_forwarding(b).message, "成功恢复端口转发: " + b);
  pid_t third = only_relay_of(b);
  EXPECT_NE(third, second);
  EXPECT_EQ(status_of(b), "running");
  o = service::delete_forwarding(b);
  EXPECT_TRUE(o.success);
  EXPECT_TRUE(o.table.empty());
  EXPECT_TRUE(fake_.relays_of(b).empty());
  EXPECT_EQ(fake_.signals(), (signals{{first, SIGTERM}, {second, SIGTERM}, {third, SIGTERM}}));
  EXPECT_EQ(read_file("config.json"), "{\n    \"forwardings\": []\n}");
}

// A relay that ends before the launch check (a port it cannot bind): the
// create fails with the exit status's reason and changes nothing; an update
// to such a port puts the old forwarding back, running.
TEST_F(in_process, a_relay_that_ends_at_once_is_a_failed_launch_that_changes_nothing) {
  std::string a = port(), refused = port();
  fake_.refuse_port(refused);
  operation_outcome o = service::create_forwarding(spec(refused));
  EXPECT_FALSE(o.success);
  EXPECT_EQ(o.message, "启动转发失败: " + refused);
  EXPECT_EQ(status_of(refused), "absent");
  EXPECT_FALSE(file_exists("config.json"));
  ASSERT_TRUE(service::create_forwarding(spec(a)).success);
  // The file without the latency, which the refreshes write when they like.
  auto stored = [] {
    EXPECT_TRUE(wait_for_refreshes(std::chrono::seconds(5)));
    json file = json::parse(read_file("config.json"));
    for (json& f : file["forwardings"]) f.erase("latency");
    return file;
  };
  json before = stored();
  o = service::update_forwarding(a, spec(refused));
  EXPECT_FALSE(o.success);
  EXPECT_EQ(o.message, "更新转发失败: " + refused);
  EXPECT_EQ(status_of(a), "running");
  EXPECT_EQ(fake_.relays_of(a).size(), 1u);
  EXPECT_EQ(status_of(refused), "absent");
  EXPECT_EQ(stored(), before);
}

// A relay that ignores SIGTERM gets SIGKILL after the grace; the stop
// succeeds and the port is free of relays.
TEST_F(in_process, a_relay_that_ignores_sigterm_is_killed) {
  std::string a = port();
  fake_.start_stubborn(true);
  ASSERT_TRUE(service::create_forwarding(spec(a)).success);
  pid_t relay = only_relay_of(a);
  capture_stdout();
  EXPECT_EQ(service::stop_forwarding(a).message, "成功停止端口转发: " + a);
  std::string out = captured_stdout();
  EXPECT_EQ(fake_.signals(), (signals{{relay, SIGTERM}, {relay, SIGKILL}}));
  EXPECT_TRUE(fake_.relays_of(a).empty());
  EXPECT_NE(out.find("终止 socat 进程: " + a + ", PID: " + std::to_string(relay)),
            std::string::npos)
      << out;
}

// The restore: a stored running forwarding gets a relay, its leftover relay
// from an earlier run of this directory is ended first, a stopped one gets
// none, and one whose relay cannot start is stored stopped with its line.
TEST_F(in_process, the_restore_starts_ends_and_keeps_what_the_file_says) {
  std::string a = port(), b = port(), c = port(), d = port();
  fake_.refuse_port(d);
  auto element = [](const std::string& p, const std::string& status) {
    return R"({"protocol": "tcp", "local_port": )" + p +
           R"(, "remote_host": "127.0.0.1", "remote_port": 9, "status": ")" + status +
           R"(", "latency": "N/A", "traffic_in_total": 5, "traffic_out_total": 6})";
  };
  write_file("config.json", R"({"forwardings": [)" + element(a, "running") + ", " +
                                element(b, "running") + ", " + element(c, "stopped") + ", " +
                                element(d, "running") + "]}");
  pid_t leftover = fake_.add_running(
      {"socat", "TCP4-LISTEN:" + b + ",reuseaddr,fork", "TCP4:127.0.0.1:9"}, {instance_marker()});
  capture_stdout();
  load_config_from_json();
  std::string out = captured_stdout();
  EXPECT_EQ(status_of(a), "running");
  EXPECT_EQ(status_of(b), "running");
  EXPECT_EQ(status_of(c), "stopped");
  EXPECT_EQ(status_of(d), "stopped");
  EXPECT_EQ(fake_.relays_of(a).size(), 1u);
  pid_t b_relay = only_relay_of(b);
  EXPECT_NE(b_relay, leftover);
  EXPECT_EQ(fake_.signals(), (signals{{leftover, SIGTERM}}));
  EXPECT_TRUE(fake_.relays_of(c).empty());
  EXPECT_TRUE(fake_.relays_of(d).empty());
  EXPECT_NE(out.find("检测到残留进程，清理端口 " + b), std::string::npos) << out;
  EXPECT_NE(out.find("启动 socat 失败: " + d), std::string::npos) << out;
  mutex_lock lock(table_lock);
  EXPECT_EQ(running_socats.find(a)->traffic_in_total, 5u);
  EXPECT_EQ(running_socats.find(a)->traffic_out_total, 6u);
}

// The status refresh runs the probe (nc, which ends at once here) and
// writes a measured latency; the traffic totals follow the relay's counters
// from its start; a relay that ended behind the program's back shows in the
// health readings while the stored status stays running.
TEST_F(in_process, refresh_traffic_and_health_follow_the_processes) {
  std::string a = port();
  ASSERT_TRUE(service::create_forwarding(spec(a)).success);
  ASSERT_TRUE(wait_for_refreshes(std::chrono::seconds(5)));
  EXPECT_GE(fake_.started("nc"), 1u);
  {
    mutex_lock lock(table_lock);
    EXPECT_TRUE(std::regex_match(running_socats.find(a)->latency, std::regex("[0-9]+ms")))
        << running_socats.find(a)->latency;
  }
  pid_t relay = only_relay_of(a);
  fake_.set_io(relay, 1000, 2500);
  {
    mutex_lock lock(table_lock);
    EXPECT_TRUE(update_traffic_totals(nullptr, nullptr));
    const forwarding_info* info = running_socats.find(a);
    EXPECT_EQ(info->traffic_in_total + info->traffic_out_total, 3500u);
    EXPECT_FALSE(update_traffic_totals(nullptr, nullptr)) << "nothing grew";
  }
  auto processes_of = [&] {
    for (const health_row& row : service::health_snapshot())
      if (row.local_port == a) return row.relay_processes;
    return size_t{99};
  };
  EXPECT_EQ(processes_of(), 1u);
  fake_.end(relay);
  EXPECT_EQ(processes_of(), 0u);
  EXPECT_EQ(status_of(a), "running");
}

}  // namespace
}  // namespace portfwd

namespace portfwd {
namespace {

// The plan of applying a document, case by case, against a table made for
// each; then a batch of creates of which one relay fails to come up.
TEST_F(in_process, apply_plans_each_document_by_the_table) {
  std::string a = port(), b = port(), c = port();
  auto row = [](const std::string& p, const std::string& remote_port = "9",
                const std::string& status = "running", json more = json::object()) {
    json r{{"protocol", "tcp"}, {"local_port", std::stoi(p)}, {"remote_host", "127.0.0.1"},
           {"remote_port", std::stoi(remote_port)}, {"status", status}};
    r.update(more);
    return r;
  };
  struct {
    const char* name;
    std::vector<json> rows;
    bool prune;
    std::vector<std::string> actions;
  } cases[] = {
      {"the table itself", {row(a), row(b)}, false, {"same", "same"}},
      {"an empty document", {}, false, {}},
      {"an empty document, pruned", {}, true, {"delete", "delete"}},
      {"a new port and one left out", {row(a), row(c)}, false, {"same", "create"}},
      {"the same, pruned", {row(a), row(c)}, true, {"same", "create", "delete"}},
      {"another target", {row(a, "10")}, false, {"update"}},
      {"stopped in the file", {row(b, "9", "stopped")}, false, {"stop"}},
      {"a name", {row(a, "9", "running", {{"name", "web"}})}, false, {"annotate"}},
      {"a port twice", {row(c), row(c, "10")}, false, {"create", "refused"}},
      {"no port", {row(a, "9", "running", {{"local_port", 0}})}, false, {"refused"}},
  };
  ASSERT_TRUE(service::create_forwarding(spec(a)).success);
  ASSERT_TRUE(service::create_forwarding(spec(b)).success);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    json doc{{"forwardings", k.rows}};
    service::apply_answer plan = service::apply_document({doc.dump(), true, k.prune});
    ASSERT_TRUE(plan.readable) << plan.failure;
    std::vector<std::string> actions;
    for (const json& r : plan.plan) actions.push_back(r["action"]);
    EXPECT_EQ(actions, k.actions) << plan.plan.dump();
    EXPECT_TRUE(plan.outcomes.empty());
  }
  // Carried out: three new rows, the middle one's relay cannot bind.
  std::string d = port(), e = port(), f = port();
  fake_.refuse_port(e);
  json doc{{"forwardings", {row(a), row(b), row(d), row(e), row(f, "9", "stopped")}}};
  size_t started = fake_.started("socat");
  service::apply_answer done = service::apply_document({doc.dump(), false, false});
  ASSERT_EQ(done.outcomes.size(), 5u);
  EXPECT_EQ(done.outcomes[2]["status"], "success");
  EXPECT_EQ(done.outcomes[3]["status"], "error");
  EXPECT_EQ(done.outcomes[3]["message"], "启动转发失败: " + e);
  EXPECT_EQ(done.outcomes[4]["status"], "success");
  EXPECT_EQ(fake_.started("socat"), started + 2) << "the stopped row starts no relay";
  EXPECT_EQ(status_of(d), "running");
  EXPECT_EQ(status_of(e), "absent");
  EXPECT_EQ(status_of(f), "stopped");
  EXPECT_EQ(done.table.size(), 4u);
  std::vector<std::string> again;
  for (const json& r : service::apply_document({doc.dump(), true, false}).plan)
    again.push_back(r["action"]);
  EXPECT_EQ(again, (std::vector<std::string>{"same", "same", "same", "create", "same"}));
}

}  // namespace
}  // namespace portfwd
