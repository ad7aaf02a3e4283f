// The cleanup of every known forwarding's relay, as the shutdown runs it.
#include "service/cleanup.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace portfwd {
namespace {

using namespace support;

class cleanup : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& p : ports_) kill_relays_of_port(std::stoi(p));
    mutex_lock lock(table_lock);
    running_socats.clear();
  }
  std::string port() {
    ports_.push_back(std::to_string(free_port()));
    return ports_.back();
  }
  std::vector<std::string> ports_;
};

TEST_F(cleanup, ends_the_relays_of_the_table_in_order) {
  stand_in_path path;
  std::string running = port(), stopped = port();
  start_stand_in(running);
  pid_t pid = relay_pids(running).at(0);
  mutex_lock lock(table_lock);
  forwarding_info info;
  info.status = "stopped";
  running_socats.assign(stopped, info);
  info.status = "running";
  running_socats.assign(running, info);
  capture_stdout();
  cleanup_all_socats();
  EXPECT_EQ(captured_stdout(), "终止 socat 进程: " + running + ", PID: " + std::to_string(pid) +
                                   "\n已清理所有 socat 进程\n");
}

}  // namespace
}  // namespace portfwd
