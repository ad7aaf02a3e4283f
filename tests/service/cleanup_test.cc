// The cleanup of every known forwarding's relay, as the shutdown runs it.
#include "service/cleanup.h"

#include <gtest/gtest.h>

#include "relay/launch.h"
#include "support/relay_fixture.h"
#include "support/test_support.h"
#include "sys/directory_lock.h"

namespace portfwd {
namespace {

using namespace support;

class cleanup : public relay_fixture {};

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

// A connection process carries traffic as long as it lives: the cleanup ends
// it too, quietly, and names only the relay.
TEST_F(cleanup, connection_processes_end_with_their_relay) {
  echo_server echo;
  std::string p = port();
  ASSERT_EQ(launch_socat("tcp", p, "127.0.0.1", std::to_string(echo.port())),
            launch_outcome::running);
  tcp_connection held(std::stoi(p));
  ASSERT_TRUE(held.send_all("busy"));
  ASSERT_EQ(held.receive(4), "busy");
  std::vector<pid_t> pids = relay_pids(p);
  ASSERT_EQ(pids.size(), 2u);
  mutex_lock lock(table_lock);
  forwarding_info info;
  info.status = "running";
  running_socats.assign(p, info);
  capture_stdout();
  cleanup_all_socats();
  EXPECT_EQ(captured_stdout(), "终止 socat 进程: " + p + ", PID: " + std::to_string(pids[0]) +
                                   "\n已清理所有 socat 进程\n");
  EXPECT_TRUE(held.closed_by_peer());
  EXPECT_TRUE(relay_pids(p).empty());
}

// Relays of this directory whose ports no stored forwarding has are ended;
// those of stored ports, and anybody else's, stay.
TEST_F(cleanup, orphans_of_this_directory_are_ended_and_nothing_else) {
  scratch_dir ours, theirs;
  directory_lock their_lock = lock_directory(theirs.path(), "config.json.lock");  // it runs
  std::string orphan = port(), stored = port(), foreign = port();
  {
    working_dir in(theirs.path());
    ASSERT_EQ(launch_socat("tcp", foreign, "127.0.0.1", "9"), launch_outcome::running);
  }
  working_dir in(ours.path());
  ASSERT_EQ(launch_socat("tcp", orphan, "127.0.0.1", "9"), launch_outcome::running);
  ASSERT_EQ(launch_socat("tcp", stored, "127.0.0.1", "9"), launch_outcome::running);
  pid_t orphan_pid = relay_pids(orphan).at(0);
  capture_stdout();
  end_orphan_relays({stored});
  EXPECT_EQ(captured_stdout(),
            "结束无主的 socat 进程: " + orphan + ", PID: " + std::to_string(orphan_pid) + "\n");
  EXPECT_TRUE(relay_pids(orphan).empty());
  EXPECT_EQ(relay_pids(stored).size(), 1u);
  EXPECT_EQ(relay_pids(foreign).size(), 1u);
}

}  // namespace
}  // namespace portfwd
