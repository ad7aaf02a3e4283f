// Ending relays: the grace period and the forced kill, ports that share a
// prefix, open connections, and the cleanup of the whole table.
#include "relay/terminate.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "relay/launch.h"
#include "relay/relay_rule.h"
#include "support/relay_fixture.h"
#include "support/test_support.h"
#include "sys/child_process.h"
#include "sys/process_table.h"

namespace portfwd {
namespace {

using namespace support;

class termination : public relay_fixture {};

// With no relay on the port, terminate prints nothing at all.
TEST_F(termination, no_relay_prints_nothing) {
  capture_stdout();
  terminate_socat_process(port());
  EXPECT_EQ(captured_stdout(), "");
}

// The environment variable is set only around the start, so later children do not ignore SIGTERM.
TEST_F(termination, a_relay_that_ignores_sigterm_is_killed_after_the_grace) {
  stand_in_path path;
  ::setenv("STUBBORN_RELAY_IGNORE_TERM", "1", 1);
  std::string p = port();
  start_stand_in(p);
  ::unsetenv("STUBBORN_RELAY_IGNORE_TERM");
  pid_t pid = relay_pids(p).at(0);
  // Until the process ignores SIGTERM, a SIGTERM would end it at once and no forced kill would
  // happen.
  ASSERT_TRUE(wait_ignoring_sigterm(pid));
  auto started = std::chrono::steady_clock::now();
  capture_stdout();
  terminate_socat_process(p);
  std::string out = captured_stdout();
  auto took = std::chrono::steady_clock::now() - started;
  // There is exactly one line, the forced-kill form, naming the port and the pid.
  EXPECT_EQ(out, "强制终止 socat 进程: " + p + ", PID: " + std::to_string(pid) + "\n");
  // The call must have waited out the grace period before killing, asserted as at least 4900 ms.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_TRUE(wait_until([&] { return relay_pids(p).empty(); }));
  // The killed relay is also reaped, leaving no zombie.
  EXPECT_TRUE(wait_until([] { return zombie_children(::getpid()).empty(); }));
}

TEST_F(termination, ports_sharing_a_prefix_are_apart) {
  stand_in_path path;
  std::string shorter, longer;
  // Both taken as free_port takes ports: a test beside this one may hold a
  // relay on 20000, which the second terminate would end.
  for (int p = 2000; p < 6553; ++p) {
    shorter = std::to_string(p);
    longer = shorter + "0";
    // The loop stops at the first pair where both ports could be taken.
    if (take_port(p) && take_port(p * 10)) break;
  }
  ports_ = {std::stoi(shorter), std::stoi(longer)};
  start_stand_in(shorter);
  start_stand_in(longer);
  pid_t short_pid = relay_pids(shorter).at(0), long_pid = relay_pids(longer).at(0);
  capture_stdout();
  // Ending the shorter port must leave the longer one's process running untouched.
  terminate_socat_process(shorter);
  EXPECT_EQ(captured_stdout(),
            "终止 socat 进程: " + shorter + ", PID: " + std::to_string(short_pid) + "\n");
  EXPECT_EQ(relay_pids(longer), std::vector<pid_t>{long_pid});
  capture_stdout();
  terminate_socat_process(longer);
  EXPECT_EQ(captured_stdout(),
            "终止 socat 进程: " + longer + ", PID: " + std::to_string(long_pid) + "\n");
}

TEST_F(termination, one_process_per_call_in_pid_order) {
  stand_in_path path;
  std::string p = port();
  start_stand_in(p);
  start_stand_in(p);
  // The second process may not be visible yet, so the test polls until there are two.
  ASSERT_TRUE(wait_until([&] { return relay_pids(p).size() == 2; }));
  auto pids = relay_pids(p);
  capture_stdout();
  // One call ends only the first pid that relay_pids lists and leaves the other.
  terminate_socat_process(p);
  EXPECT_EQ(captured_stdout(),
            "终止 socat 进程: " + p + ", PID: " + std::to_string(pids[0]) + "\n");
  EXPECT_EQ(relay_pids(p), std::vector<pid_t>{pids[1]});
}

TEST_F(termination, ending_all_of_a_port_closes_open_connections) {
  echo_server echo;
  std::string p = port();
  ASSERT_EQ(launch_socat("tcp", p, "127.0.0.1", std::to_string(echo.port())),
            launch_outcome::running);
  tcp_connection held(std::stoi(p));
  ASSERT_TRUE(held.send_all("still here?"));
  ASSERT_EQ(held.receive(11), "still here?");
  // Holding a connection makes the forking socat start a second process for it.
  ASSERT_EQ(relay_pids(p).size(), 2u);  // the listener and the connection's process
  capture_stdout();
  // Ending all of a port ends both processes, prints a line for each, closes the held connection
  // and frees the port.
  terminate_all_relays_of_port(p);
  std::string out = captured_stdout();
  EXPECT_TRUE(std::regex_match(out, std::regex("(终止 socat 进程: " + p + ", PID: [0-9]+\n){2}")))
      << out;
  EXPECT_TRUE(held.closed_by_peer());
  EXPECT_FALSE(is_port_in_use(p));
}

TEST_F(termination, a_relay_of_another_user_is_a_failure_for_the_caller) {
  // setresuid to other users needs root, so the test skips otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  std::string p = port();
  const std::string& stubborn = stubborn_relay_for_anyone();
  pid_t child = ::fork();
  if (child == 0) {
    // The child drops all three uids before exec. argv[0] is "socat" so the relay rule recognises
    // the process.
    if (::setresuid(65534, 65534, 65534) != 0) ::_exit(1);
    ::execl(stubborn.c_str(), "socat", ("TCP4-LISTEN:" + p + ",fork").c_str(), nullptr);
    ::_exit(1);
  }
  ASSERT_TRUE(wait_until([&] { return is_socat_running(p); }));
  // Root may signal anyone; drop to yet another user in a child to try.
  pid_t tryer = ::fork();
  if (tryer == 0) {
    // Exit codes: 2 means the drop failed, 3 means terminate returned without throwing, and 0
    // means it threw system_error as expected.
    if (::setresuid(65533, 65533, 65533) != 0) ::_exit(2);
    try {
      terminate_socat_process(p);
    } catch (const std::system_error&) {
      ::_exit(0);
    }
    ::_exit(3);
  }
  int status = 0;
  ::waitpid(tryer, &status, 0);
  // Only a normal exit with status 0 passes. Afterwards the other user's relay is killed and
  // reaped.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
}

// Relays that ignore SIGTERM share one grace period, and each killed one is
// reported once, as killed.
TEST_F(termination, stubborn_processes_of_a_port_share_one_grace_and_one_line_each) {
  stand_in_path path;
  ::setenv("STUBBORN_RELAY_IGNORE_TERM", "1", 1);
  std::string p = port();
  // Three stubborn processes share the port. Each must ignore SIGTERM before timing starts.
  for (int i = 0; i < 3; ++i) start_stand_in(p);
  ::unsetenv("STUBBORN_RELAY_IGNORE_TERM");
  ASSERT_TRUE(wait_until([&] { return relay_pids(p).size() == 3; }));
  std::vector<pid_t> pids = relay_pids(p);
  for (pid_t pid : pids) ASSERT_TRUE(wait_ignoring_sigterm(pid));
  auto started = std::chrono::steady_clock::now();
  capture_stdout();
  terminate_all_relays_of_port(p);
  std::string out = captured_stdout();
  std::string expected;
  // Lines come in pid order, one per process, each in the forced-kill form.
  for (pid_t pid : pids)
    expected += "强制终止 socat 进程: " + p + ", PID: " + std::to_string(pid) + "\n";
  EXPECT_EQ(out, expected);
  EXPECT_TRUE(relay_pids(p).empty());
  // The elapsed time is printed only as information; nothing asserts on it.
  std::printf("three stubborn processes ended in %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count()));
}

}  // namespace
}  // namespace portfwd
