// Two instances on one host: a relay carrying another instance's mark is
// never ended, counted or taken for this instance's own, whatever this
// instance stores for its port; relays of this instance that its table no
// longer knows end with it.
#include <gtest/gtest.h>

#include "relay/launch.h"
#include "relay/relay_rule.h"
#include "service/cleanup.h"
#include "service/operations.h"
#include "service/restore.h"
#include "support/relay_fixture.h"
#include "support/test_support.h"
#include "sys/directory_lock.h"

namespace portfwd {
namespace {

using namespace support;

class instances : public relay_fixture {
 protected:
  // A relay of `port` started by the instance working in `dir`.
  pid_t relay_of_instance(const std::string& dir, const std::string& port) {
    working_dir in(dir);
    EXPECT_EQ(launch_socat("tcp", port, "127.0.0.1", echo_port()), launch_outcome::running);
    return relay_pids(port).at(0);
  }
  std::string stored(const std::string& port, const std::string& status) {
    return R"({"protocol": "tcp", "local_port": )" + port +
           R"(, "remote_host": "127.0.0.1", "remote_port": )" + echo_port() + R"(, "status": ")" +
           status + "\"}";
  }
  scratch_dir theirs_;
  // The other instance runs: it holds its directory's lock.
  directory_lock their_lock_ = lock_directory(theirs_.path(), "config.json.lock");
};

TEST_F(instances, another_instances_relay_is_named_never_ended_and_its_port_stays_taken) {
  std::string kept_stopped = port(), kept_running = port();
  pid_t a = relay_of_instance(theirs_.path(), kept_stopped);
  pid_t b = relay_of_instance(theirs_.path(), kept_running);
  write_file("config.json", R"({"forwardings": [)" + stored(kept_stopped, "stopped") + ", " +
                                stored(kept_running, "running") + "]}");
  capture_stdout();
  load_config_from_json();
  std::string out = captured_stdout();
  std::string dir = std::filesystem::canonical(theirs_.path()).string();
  EXPECT_EQ(out, "端口 " + kept_stopped + " 的 socat 进程 (PID " + std::to_string(a) +
                     ") 属于另一个实例 (" + dir + ")，不结束它\n" + "端口 " + kept_running +
                     " 的 socat 进程 (PID " + std::to_string(b) + ") 属于另一个实例 (" + dir +
                     ")，不结束它\n启动 socat 失败: " + kept_running + "\n");
  {
    mutex_lock lock(table_lock);
    EXPECT_EQ(running_socats.find(kept_running)->status, "stopped");
  }
  EXPECT_FALSE(is_socat_running(kept_stopped)) << "not this instance's relay";
  EXPECT_EQ(service::resume_forwarding(kept_running).message, "恢复转发失败: " + kept_running);
  EXPECT_EQ(service::create_forwarding({kept_running, "127.0.0.1", echo_port(), "tcp"}).message,
            "端口 " + kept_running + " 已经被占用");
  EXPECT_TRUE(service::stop_forwarding(kept_stopped).success);
  EXPECT_TRUE(service::delete_forwarding(kept_stopped).success);
  {
    mutex_lock lock(table_lock);
    cleanup_all_socats();
  }
  EXPECT_EQ(relay_pids(kept_stopped), std::vector<pid_t>{a});
  EXPECT_EQ(relay_pids(kept_running), std::vector<pid_t>{b});
  EXPECT_EQ(tcp_round_trip(std::stoi(kept_running), "still theirs"), "still theirs");
}

// An instance that has gone (nobody holds its directory's lock) left its
// relays behind: the restore ends them as it ends any leftover, and starts
// its own; so it does when the other directory is gone altogether.
TEST_F(instances, relays_of_an_instance_that_has_gone_are_leftovers) {
  scratch_dir gone;
  std::string port_a = port(), port_b = port();
  pid_t a = relay_of_instance(gone.path(), port_a);
  std::string vanished;
  pid_t b;
  {
    scratch_dir temporary;
    vanished = temporary.path();
    b = relay_of_instance(temporary.path(), port_b);
  }
  write_file("config.json", R"({"forwardings": [)" + stored(port_a, "running") + ", " +
                                stored(port_b, "running") + "]}");
  capture_stdout();
  load_config_from_json();
  std::string out = captured_stdout();
  for (auto [p, pid] : {std::pair{port_a, a}, {port_b, b}}) {
    EXPECT_NE(out.find("检测到残留进程，清理端口 " + p + "\n终止 socat 进程: " + p +
                       ", PID: " + std::to_string(pid) + "\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(tcp_round_trip(std::stoi(p), "ours now"), "ours now");
  }
  EXPECT_EQ(out.find("另一个实例"), std::string::npos) << out;
  mutex_lock lock(table_lock);
  EXPECT_EQ(running_socats.find(port_a)->status, "running");
  EXPECT_EQ(running_socats.find(port_b)->status, "running");
}

TEST_F(instances, the_shutdown_ends_this_instances_relays_its_table_no_longer_knows) {
  std::string known = port(), dropped = port(), foreign = port();
  pid_t theirs = relay_of_instance(theirs_.path(), foreign);
  ASSERT_EQ(launch_socat("tcp", known, "127.0.0.1", echo_port()), launch_outcome::running);
  ASSERT_EQ(launch_socat("tcp", dropped, "127.0.0.1", echo_port()), launch_outcome::running);
  pid_t known_pid = relay_pids(known).at(0), dropped_pid = relay_pids(dropped).at(0);
  mutex_lock lock(table_lock);
  forwarding_info info;
  info.status = "running";
  running_socats.assign(known, info);
  capture_stdout();
  cleanup_all_socats();
  std::string out = captured_stdout();
  EXPECT_NE(out.find("终止 socat 进程: " + known + ", PID: " + std::to_string(known_pid) + "\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("结束无主的 socat 进程: " + dropped + ", PID: " + std::to_string(dropped_pid) +
                     "\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(relay_pids(known).empty());
  EXPECT_TRUE(relay_pids(dropped).empty());
  EXPECT_EQ(relay_pids(foreign), std::vector<pid_t>{theirs});
}

}  // namespace
}  // namespace portfwd
