// Relay launch, the latency probe and the status refresh, with real socat and
// nc on loopback.
#include "relay/launch.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "relay/probe.h"
#include "relay/relay_rule.h"
#include "relay/terminate.h"
#include "support/relay_fixture.h"
#include "support/test_support.h"
#include "sys/process_table.h"

namespace portfwd {
namespace {

using namespace support;

class relays : public relay_fixture {};

// Lists the descriptor numbers a process holds by reading the names in /proc/<pid>/fd, skipping
// "." and "..". An empty list means the directory could not be opened, for example because the
// process has already ended.
std::vector<int> open_fds(pid_t pid) {
  std::vector<int> fds;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fds;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') fds.push_back(std::atoi(e->d_name));
  ::closedir(d);
  return fds;
}

// Scans the process table and returns the pid of the first entry that entry_matches_relay accepts
// for this port. It returns 0 when none matches, which callers check with ASSERT_NE.
pid_t relay_pid(int port) {
  for (const auto& p : scan_processes())
    if (entry_matches_relay(p, std::to_string(port))) return p.pid;
  return 0;
}

// Both relays forward to the same echo server, so the text sent through each must come back
// unchanged.
TEST_F(relays, tcp_and_udp_relays_carry_traffic) {
  int tcp = port_number(), udp = port_number();
  std::string e = std::to_string(echo_.port());
  ASSERT_EQ(launch_socat("tcp", std::to_string(tcp), "127.0.0.1", e), launch_outcome::running);
  ASSERT_EQ(launch_socat("udp", std::to_string(udp), "127.0.0.1", e), launch_outcome::running);
  EXPECT_EQ(tcp_round_trip(tcp, "ping over tcp"), "ping over tcp");
  EXPECT_EQ(udp_round_trip(udp, "ping over udp"), "ping over udp");
}

TEST_F(relays, refused_arguments_start_nothing) {
  int p = port_number();
  std::string lp = std::to_string(p);
  // The protocol must be exactly lowercase "tcp" or "udp". Capitals and unknown protocols both
  // give invalid_protocol, not not_running.
  EXPECT_EQ(launch_socat("TCP", lp, "127.0.0.1", "1"), launch_outcome::invalid_protocol);
  EXPECT_EQ(launch_socat("sctp", lp, "127.0.0.1", "1"), launch_outcome::invalid_protocol);
  // Each row spoils one field: an option suffix, a host with a port, a comma, an exec option,
  // shell substitution, a leading dash, non-ASCII bytes, or an empty value.
  for (auto [local, host, remote] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {lp + ",fork", "127.0.0.1", "1"},
           {lp, "127.0.0.1:22", "1"},
           {lp, "a,b", "1"},
           {lp, "127.0.0.1", "1,exec=id"},
           {lp, "$(touch pwned)", "1"},
           {"-h", "127.0.0.1", "1"},
           {"\xd9\xa8\xd9\xa0", "127.0.0.1", "1"},
           {"", "127.0.0.1", "1"},
           {lp, "", "1"}}) {
    // The refusal must come back in under 400 ms, so it cannot rest on waiting for a started relay
    // to settle.
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(launch_socat("tcp", local, host, remote), launch_outcome::not_running)
        << local << host;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400));
  }
  // Nothing ended up listening on the port, and no "pwned" file appeared in the working directory,
  // so no refused text ever reached a shell.
  EXPECT_FALSE(is_port_in_use(lp));
  EXPECT_FALSE(file_exists("pwned"));
}

TEST_F(relays, a_port_held_by_another_program_is_not_running) {
  int p = port_number();
  // Another socket already listens on the port, so socat cannot bind it and launch reports
  // not_running.
  int fd = listen_on_any_address(p);
  EXPECT_EQ(launch_socat("tcp", std::to_string(p), "127.0.0.1", "1"), launch_outcome::not_running);
  ::close(fd);
}

// A relay slower to start than the launch check's wait (a loaded machine):
// it is judged once it holds its port or has ended, so a taken port is still
// not_running and a free one running.
TEST_F(relays, a_relay_slow_to_start_is_judged_once_it_has_settled) {
  stand_in_path path;
  ::setenv("STUBBORN_RELAY_BECOME_SOCAT_AFTER_MS", "1200", 1);
  int taken = port_number();
  int fd = listen_on_any_address(taken);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(launch_socat("tcp", std::to_string(taken), "127.0.0.1", "1"),
            launch_outcome::not_running);
  ::close(fd);
  // With the delay still set, a relay on a free port must be judged running and must carry traffic
  // once it has settled.
  std::string free = port();
  EXPECT_EQ(launch_socat("tcp", free, "127.0.0.1", echo_port()), launch_outcome::running);
  EXPECT_EQ(tcp_round_trip(std::stoi(free), "slow"), "slow");
  ::unsetenv("STUBBORN_RELAY_BECOME_SOCAT_AFTER_MS");
}

TEST_F(relays, socat_missing_from_the_path_throws) {
  // PATH points only at the scratch directory, so socat cannot be found and launch throws.
  // check_port_status answers "N/A" instead of throwing. PATH is restored afterwards for the tests
  // that follow.
  std::string saved = std::getenv("PATH");
  ::setenv("PATH", dir_.path().c_str(), 1);
  EXPECT_THROW(launch_socat("tcp", std::to_string(port_number()), "127.0.0.1", "1"),
               std::system_error);
  EXPECT_EQ(check_port_status("tcp", "localhost", "1"), "N/A");  // nc missing too
  ::setenv("PATH", saved.c_str(), 1);
}

TEST_F(relays, relays_hold_no_descriptor_of_ours_and_leave_no_zombie) {
  int p = port_number();
  int ours = ::socket(AF_INET, SOCK_STREAM, 0);  // no CLOEXEC on purpose
  ASSERT_EQ(launch_socat("tcp", std::to_string(p), "127.0.0.1", std::to_string(echo_.port())),
            launch_outcome::running);
  pid_t pid = relay_pid(p);
  ASSERT_NE(pid, 0);
  // None of the relay's descriptors may be our socket, so launch does not let the child keep
  // descriptors that lack CLOEXEC.
  for (int fd : open_fds(pid)) EXPECT_NE(fd, ours) << "relay inherited descriptor " << fd;
  ::close(ours);
  // The result is ignored. The probe runs nc, and that child must also be reaped before the zombie
  // check at the end.
  check_port_status("tcp", "localhost", std::to_string(p));
  terminate_socat_process(std::to_string(p));
  // A relay that ends on its own (its port is taken) is reaped too.
  int q = port_number();
  // The port is held, so this relay exits by itself, and its exit must still be reaped.
  int fd = listen_on_any_address(q);
  launch_socat("tcp", std::to_string(q), "127.0.0.1", "1");
  ::close(fd);
  // Polls until this process has no zombie children left.
  EXPECT_TRUE(wait_until([] { return zombie_children(::getpid()).empty(); }));
}

TEST_F(relays, probe_times_nc) {
  int p = port_number();
  launch_socat("tcp", std::to_string(p), "127.0.0.1", std::to_string(echo_.port()));
  std::regex ms("[0-9]+ms");
  // A probe answers with digits followed by "ms". The udp probe also gives a time here even though
  // the relay listens on TCP only.
  EXPECT_TRUE(std::regex_match(check_port_status("tcp", "localhost", std::to_string(p)), ms));
  EXPECT_TRUE(std::regex_match(check_port_status("udp", "localhost", std::to_string(p)), ms));
  // Any protocol other than tcp or udp gives "N/A".
  EXPECT_EQ(check_port_status("icmp", "localhost", std::to_string(p)), "N/A");
}

}  // namespace
}  // namespace portfwd
