// The relay rule and the port mention, against a /proc-like fixture tree.
#include "relay/relay_rule.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/relay_fixture.h"
#include "support/test_support.h"
#include "sys/process_table.h"

namespace portfwd {
namespace {

using support::proc_fixture;

// The port must follow "LISTEN:" directly and end at a comma or the end of the line. For example,
// "LISTEN:808," does not match "80", because the character after "80" is '8'. The match is
// case-sensitive and allows no space after the colon.
TEST(mentions_port, cases) {
  struct {
    const char* line;
    const char* port;
    bool expected;
  } cases[] = {
      {"socat TCP4-LISTEN:80,reuseaddr,fork TCP4:h:1", "80", true},
      {"socat TCP4-LISTEN:808,reuseaddr,fork TCP4:h:1", "80", false},
      {"socat TCP4-LISTEN:808,reuseaddr,fork TCP4:h:1", "808", true},
      {"socat TCP4-LISTEN:80", "80", true},  // at the very end
      {"socat TCP4-LISTEN:8", "80", false},
      {"socat -T 600 UDP4-LISTEN:53,reuseaddr,fork UDP4:h:53", "53", true},
      {"prog --x=LISTEN:900,", "900", true},
      {"prog LISTEN: 900", "900", false},
      {"prog LISTEN:9000 LISTEN:900x", "900", true},  // a later mention counts
      {"prog listen:900", "900", false},
      {"", "80", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mentions_port(c.line, c.port), c.expected) << c.line << " / " << c.port;
}

// Only the first argument decides whether the process is socat; any name containing "socat", with
// or without a path, qualifies. Some argument must then mention the port, and an empty argv never
// matches.
TEST(matches_relay, cases) {
  using argv = std::vector<std::string>;
  struct {
    argv args;
    const char* port;
    bool expected;
  } cases[] = {
      {{"socat", "TCP4-LISTEN:80,reuseaddr,fork", "TCP4:h:1"}, "80", true},
      {{"/usr/bin/socat", "TCP4-LISTEN:80,reuseaddr,fork", "TCP4:h:1"}, "80", true},
      {{"my-socat-build", "TCP4-LISTEN:80"}, "80", true},
      {{"prog", "LISTEN:900,"}, "900", false},  // not socat
      {{"socat", "TCP4-LISTEN:808,fork"}, "80", false},
      {{}, "80", false},
      {{"python3", "socat", "LISTEN:80"}, "80", false},  // first element decides
  };
  for (const auto& c : cases)
    EXPECT_EQ(matches_relay(c.args, c.port), c.expected) << ::testing::PrintToString(c.args);
}

// The fixture stands in for /proc: pid 10 is socat on 808, pid 20 is python mentioning 900, and
// pid 30 has no readable command line.
TEST_F(proc_fixture, lookups_follow_the_rule) {
  add_process(10, {"/usr/bin/socat", "TCP4-LISTEN:808,reuseaddr,fork", "TCP4:a:1"});
  add_process(20, {"python3", "-m", "x", "--bind=LISTEN:900,"});
  add_process(30, {});  // unreadable or a zombie
  EXPECT_TRUE(is_socat_running("808"));
  EXPECT_FALSE(is_socat_running("80"));
  // is_port_in_use counts any program that mentions the port, but 808 is not 80, so this is false.
  // Port 900 is in use, yet by no socat.
  EXPECT_FALSE(is_port_in_use("80"));
  EXPECT_TRUE(is_port_in_use("900"));
  EXPECT_FALSE(is_socat_running("900"));
  // A socat with a lower pid than 10 is found for 80, and the one on 808 stays found.
  add_process(5, {"socat", "TCP4-LISTEN:80,reuseaddr,fork", "TCP4:a:1"});
  EXPECT_TRUE(is_socat_running("80"));
  EXPECT_TRUE(is_socat_running("808"));
}

// UDP gets "-T 600" ahead of its listen address and TCP does not. Both listen with reuseaddr,fork.
TEST(build_socat_command, vectors) {
  EXPECT_EQ(*build_socat_command("tcp", "80", "example.com", "8080"),
            (std::vector<std::string>{"socat", "TCP4-LISTEN:80,reuseaddr,fork",
                                      "TCP4:example.com:8080"}));
  EXPECT_EQ(*build_socat_command("udp", "53", "10.0.0.1", "5353"),
            (std::vector<std::string>{"socat", "-T", "600", "UDP4-LISTEN:53,reuseaddr,fork",
                                      "UDP4:10.0.0.1:5353"}));
  // A protocol in capitals or an unknown protocol yields an empty optional.
  EXPECT_FALSE(build_socat_command("TCP", "80", "h", "1"));
  EXPECT_FALSE(build_socat_command("sctp", "80", "h", "1"));
}

TEST(launch_arguments, refuse_what_could_reach_socat_options) {
  EXPECT_TRUE(is_valid_port_text("8080"));
  EXPECT_TRUE(is_valid_host_text("my-host_1.example.com"));
  // Port text must be ASCII digits only: no sign, space, comma, colon or multibyte characters.
  for (const char* port : {"", "80,fork", "80 ", "-1", "+80", "8O", "\xd9\xa8\xd9\xa0", "80:1"})
    EXPECT_FALSE(is_valid_port_text(port)) << port;
  // Host text refuses colons (so bracketed IPv6 too), commas, spaces, shell characters, newlines
  // and non-ASCII bytes.
  for (const char* host : {"", "a:b", "a,b", "a b", "$(id)", "a;b", "h\n", "ho\xc3\xa9st", "[::1]"})
    EXPECT_FALSE(is_valid_host_text(host)) << host;
}

TEST(own_target_problem, a_target_where_the_relay_listens_is_its_own) {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  struct {
    std::string local, host, remote, bind;
    bool own;
  } cases[] = {
      {"8080", "127.0.0.1", "8080", "", true},
      {"8080", "127.0.0.9", "8080", "", true},
      {"8080", "localhost", "8080", "", true},
      {"8080", "LOCALHOST", "8080", "", true},
      {"8080", "0.0.0.0", "8080", "", true},
      {"8080", name, "8080", "", true},
      {"8080", "127.0.0.1", "8081", "", false},
      {"8080", "10.255.255.1", "8080", "", false},  // not an address of this host
      {"8080", "backend.example", "8080", "", false},
      {"8080", "127.0.0.1", "8080", "127.0.0.1", true},
      {"8080", "127.0.0.2", "8080", "127.0.0.1", false},  // nothing listens there
  };
  for (const auto& c : cases) {
    listen_options options;
    if (!c.bind.empty()) options.push_back({"bind=", c.bind});
    EXPECT_EQ(!own_target_problem(c.local, c.host, c.remote, options).empty(), c.own)
        << c.host << ":" << c.remote << " bind " << c.bind;
  }
}

}  // namespace
}  // namespace portfwd
