// The restore: config.json contents against the table, console lines and
// relays they must give, with real socat on loopback.
#include "service/restore.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "relay/launch.h"
#include "relay/relay_rule.h"
#include "service/operations.h"
#include "state/forwarding_table.h"
#include "support/test_support.h"
#include "sys/process_table.h"

namespace portfwd {
namespace {

using namespace support;

// One row the table must hold after a restore, in table order. port and remote_port may hold
// placeholders that fill() resolves against the fixture's ports.
struct expected_record {
  std::string port;  // placeholder text, {A} {B} {C} for the case's ports
  std::string status;
  std::string remote_port;
  bool relay;  // a relay of the port is running afterwards
};

// One parameterized case: the config.json text to write, the rows expected in order, the console
// pattern, and the setup to apply to port A before the restore.
struct restore_case {
  const char* name;
  std::string file;  // empty: no config.json
  std::vector<expected_record> table;
  std::string lines;  // regex over the console output
  bool leftover_on_a = false;
  bool block_a = false;  // another program holds port A
};

// Replaces every occurrence of each placeholder key with its value, one key after another in map
// order. For example, with {A}=40000, "{A}:{A}" becomes "40000:40000".
std::string fill(std::string text, const std::map<std::string, std::string>& ports) {
  for (const auto& [name, value] : ports) {
    size_t at;
    while ((at = text.find(name)) != std::string::npos) text.replace(at, name.size(), value);
  }
  return text;
}

// port and remote are pasted in raw, so a caller can pass a number, a quoted string or a
// placeholder. latency "7ms" and the traffic totals 5 and 6 are fixed so that the test can check
// they survive the restore.
std::string element(const std::string& port, const std::string& status,
                    const std::string& protocol = "tcp", const std::string& remote = "{E}") {
  return R"({"protocol": ")" + protocol + R"(", "local_port": )" + port +
         R"(, "remote_host": "127.0.0.1", "remote_port": )" + remote + R"(, "status": ")" + status +
         R"(", "latency": "7ms", "traffic_in_total": 5, "traffic_out_total": 6})";
}

// Joins the elements with ", " inside a forwardings array; an empty vector gives {"forwardings":
// []}.
std::string doc(const std::vector<std::string>& elements) {
  std::string s = R"({"forwardings": [)";
  for (size_t i = 0; i < elements.size(); ++i) s += (i ? ", " : "") + elements[i];
  return s + "]}";
}

// Lets googletest show a case by its name in failure messages instead of its raw bytes.
void PrintTo(const restore_case& c, std::ostream* os) { *os << c.name; }

// Files of the wrong shape give an empty table and print nothing; only unparsable JSON prints a
// failure line. An element without status, or one that is not an object, stops the restore there:
// earlier rows stay and later ones are dropped. For a duplicated port, the later element's
// contents win while the row keeps its first place, and the first element's relay is ended as a
// leftover. A protocol of "TCP" stays running with no relay. Ports 99999 and 0, a self-target and
// a blocked port each come back stopped with a failure line.
const restore_case cases[] = {
    {"no file", "", {}, ""},
    {"top level array", "[]", {}, ""},
    {"no forwardings member", R"({"other": []})", {}, ""},
    {"forwardings not an array", R"({"forwardings": {}})", {}, ""},
    {"invalid json", "{not json", {}, "加载配置失败: \\[json.exception.parse_error.*\n"},
    {"element without status in the middle",
     doc({element("{A}", "running"),
          R"({"protocol": "tcp", "local_port": {B}, "remote_host": "h", "remote_port": 1})",
          element("{C}", "running")}),
     {{"{A}", "running", "{E}", true}},
     "加载配置失败: .*status.*\n"},
    {"element that is not an object",
     doc({element("{A}", "stopped"), "7"}),
     {{"{A}", "stopped", "{E}", false}},
     "加载配置失败: .*\n"},
    {"stopped forwarding with a leftover relay",
     doc({element("{A}", "stopped")}),
     {{"{A}", "stopped", "{E}", false}},
     "检测到残留进程，清理端口 {A}\n终止 socat 进程: {A}, PID: [0-9]+\n",
     true},
    {"running forwarding with a leftover relay",
     doc({element("{A}", "running")}),
     {{"{A}", "running", "{E}", true}},
     "检测到残留进程，清理端口 {A}\n终止 socat 进程: {A}, PID: [0-9]+\n",
     true},
    {"unknown protocol stored as running",
     doc({element("{A}", "running", "TCP")}),
     {{"{A}", "running", "{E}", false}},
     ""},
    {"port stored twice",
     doc({element("{A}", "running", "tcp", "1"), element("{B}", "running"),
          element("{A}", "running")}),
     {{"{A}", "running", "{E}", true}, {"{B}", "running", "{E}", true}},
     "检测到残留进程，清理端口 {A}\n终止 socat 进程: {A}, PID: [0-9]+\n"},
    {"ports as strings and numbers",
     doc({element("\"{A}\"", "running", "tcp", "\"{E}\""), element("{B}", "stopped")}),
     {{"{A}", "running", "{E}", true}, {"{B}", "stopped", "{E}", false}},
     ""},
    {"ports that are digits but no port",
     doc({element("99999", "running"), element("{A}", "running", "tcp", "0"),
          element("{B}", "running")}),
     {{"99999", "stopped", "{E}", false},
      {"{A}", "stopped", "0", false},
      {"{B}", "running", "{E}", true}},
     "启动 socat 失败: 99999\n启动 socat 失败: {A}\n"},
    {"forwarding to its own listen address",
     doc({element("{A}", "running", "tcp", "{A}"), element("{B}", "running")}),
     {{"{A}", "stopped", "{A}", false}, {"{B}", "running", "{E}", true}},
     "启动 socat 失败: {A}\n端口 {A} 的转发没有启动: 目标 127.0.0.1:{A} "
     "就是这个转发自己的监听地址.*\n"},
    {"relay that cannot take its port",
     doc({element("{A}", "running"), element("{B}", "running")}),
     {{"{A}", "stopped", "{E}", false}, {"{B}", "running", "{E}", true}},
     "启动 socat 失败: {A}\n",
     false,
     true},
};

class restore : public ::testing::TestWithParam<restore_case> {
 protected:
  // Ends relays on the case's own ports but not the echo server's. It closes the blocking socket
  // only if one was opened, and empties the shared table so the next case starts from nothing.
  void TearDown() override {
    for (const auto& [name, port] : ports_)
      if (name != "{E}") kill_relays_of_port(std::stoi(port));
    if (blocker_ >= 0) ::close(blocker_);
    mutex_lock lock(table_lock);
    running_socats.clear();
  }
  echo_server echo_;
  scratch_dir dir_;
  working_dir cwd_{dir_.path()};
  // The free ports and the echo port are taken once per case when the fixture is built; {E} is the
  // echo server, which TearDown leaves alone.
  std::map<std::string, std::string> ports_{{"{A}", std::to_string(free_port())},
                                            {"{B}", std::to_string(free_port())},
                                            {"{C}", std::to_string(free_port())},
                                            {"{E}", std::to_string(echo_.port())}};
  // -1 means no blocking socket was opened.
  int blocker_ = -1;
};

TEST_P(restore, gives_the_table_lines_and_relays) {
  const restore_case& c = GetParam();
  std::string a = ports_["{A}"];
  // An empty file text means config.json is not written at all, and the before/after comparison
  // uses empty strings.
  if (!c.file.empty()) write_file("config.json", fill(c.file, ports_));
  // The leftover relay targets port 1 rather than the echo server. A relay that answers with the
  // echo after the restore must therefore be one the restore started.
  if (c.leftover_on_a) {
    ASSERT_EQ(launch_socat("tcp", a, "127.0.0.1", "1"), launch_outcome::running);
  }
  // The socket binds port A on all addresses, since sin_addr is zero from the value-initialized
  // struct, and listens. This leaves the relay the restore launches unable to take the port.
  if (c.block_a) {
    blocker_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(a)));
    ::bind(blocker_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(blocker_, 1);
  }
  std::string before = c.file.empty() ? "" : support::read_file("config.json");
  capture_stdout();
  load_config_from_json();
  std::string after = c.file.empty() ? "" : support::read_file("config.json");
  std::string out = captured_stdout();
  EXPECT_EQ(after, before);  // the restore itself never saves
  // regex_match has to cover the whole output, so an empty pattern means the restore printed
  // nothing at all.
  EXPECT_TRUE(std::regex_match(out, std::regex(fill(c.lines, ports_)))) << out;
  mutex_lock lock(table_lock);
  ASSERT_EQ(running_socats.size(), c.table.size());
  size_t i = 0;
  // The table iterates in its own order, which must equal the expected order. In "port stored
  // twice", for example, A must still come before B.
  for (const auto& [key, info] : running_socats) {
    const expected_record& want = c.table[i++];
    EXPECT_EQ(key, fill(want.port, ports_));
    EXPECT_EQ(info.status, want.status) << key;
    EXPECT_EQ(info.remote_port, fill(want.remote_port, ports_));
    // The stored text, or what a refresh started during the restore measured;
    // never "Checking...".
    EXPECT_TRUE(std::regex_match(info.latency, std::regex("[0-9]+ms"))) << info.latency;
    // The stored traffic total survives the restore. last_traffic_in holds no earlier reading, so
    // no relay's counters carry over into the restored row.
    EXPECT_EQ(info.traffic_in_total, 5u);
    EXPECT_FALSE(info.last_traffic_in);
    // The relay check runs both ways: a relay where none is expected fails just as a missing one
    // does.
    EXPECT_EQ(is_socat_running(key), want.relay) << key;
    if (want.relay) {
      EXPECT_EQ(tcp_round_trip(std::stoi(key), "restored"), "restored") << key;
    }
  }
}

// googletest names allow only letters, digits and underscores, so "no file" becomes "no_file".
INSTANTIATE_TEST_SUITE_P(cases, restore, ::testing::ValuesIn(cases), [](const auto& info) {
  std::string n = info.param.name;
  for (char& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

// A row that is only in memory is dropped, because the restore replaces the table with the file's
// contents rather than merging them.
TEST(restore_records, the_table_is_rebuilt_from_the_file_alone) {
  scratch_dir dir;
  working_dir cwd(dir.path());
  {
    mutex_lock lock(table_lock);
    forwarding_info only_in_memory;
    only_in_memory.status = "stopped";
    running_socats.assign("1", only_in_memory);
  }
  write_file("config.json", R"({"forwardings": []})");
  load_config_from_json();
  mutex_lock lock(table_lock);
  EXPECT_TRUE(running_socats.empty());
}

// A UDP relay's per-peer processes keep answering on the port; a reload ends
// all of them, not only the listener.
TEST(restore_udp, a_leftover_udp_port_is_ended_whole) {
  scratch_dir dir;
  working_dir cwd(dir.path());
  echo_server echo;
  std::string p = std::to_string(free_port());
  ASSERT_EQ(launch_socat("udp", p, "127.0.0.1", std::to_string(echo.port())),
            launch_outcome::running);
  EXPECT_EQ(udp_round_trip(std::stoi(p), "peer one"), "peer one");
  // The round trip makes the UDP listener fork a child for that peer. wait_until polls until both
  // processes show on the port before the file is written.
  ASSERT_TRUE(wait_until([&] { return relay_pids(p).size() == 2; }));  // listener + peer
  std::vector<pid_t> old = relay_pids(p);
  write_file("config.json", R"({"forwardings": [{"protocol": "udp", "local_port": )" + p +
                                R"(, "remote_host": "127.0.0.1", "remote_port": )" +
                                std::to_string(echo.port()) + R"(, "status": "running"}]})");
  capture_stdout();
  load_config_from_json();
  std::string out = captured_stdout();
  // Only one termination line appears, naming the first of the old pids. The loop below then
  // checks that neither old pid survives.
  EXPECT_EQ(out, "检测到残留进程，清理端口 " + p + "\n终止 socat 进程: " + p +
                     ", PID: " + std::to_string(old[0]) + "\n");
  // The new listener, and maybe the per-peer process of the restore's own
  // probe (a child of it): none of the old ones.
  std::vector<pid_t> now = relay_pids(p);
  // A listener is a relay on the port whose parent is not itself a relay on the port. A per-peer
  // child of the new listener is thereby excluded, and exactly one listener must remain.
  std::vector<pid_t> listeners;
  for (pid_t pid : now) {
    EXPECT_NE(pid, old[0]);
    EXPECT_NE(pid, old[1]);
    // A process that ended between the listing and the stat read yields no stat and is not
    // counted.
    std::optional<process_stat> st = read_process_stat(pid);
    if (st && std::find(now.begin(), now.end(), st->parent) == now.end()) listeners.push_back(pid);
  }
  EXPECT_EQ(listeners.size(), 1u);
  EXPECT_EQ(udp_round_trip(std::stoi(p), "after reload"), "after reload");
  kill_relays_of_port(std::stoi(p));
  mutex_lock lock(table_lock);
  running_socats.clear();
}

// Whatever stops a restore partway, the next save keeps the file it could
// not read beside the new one.
TEST(restore_failure, the_unread_file_is_kept_before_it_is_replaced) {
  // Each cause runs in its own scratch directory. The restore fails on the file, and the following
  // create triggers a save, which must first keep the unread text under a config.json.broken- name
  // and then write the new table.
  echo_server echo;
  std::string a = std::to_string(free_port()), b = std::to_string(free_port());
  // An empty status leaves the status member out of the element.
  auto stored = [&](const std::string& port, const std::string& status) {
    return R"({"protocol": "tcp", "local_port": )" + port +
           R"(, "remote_host": "127.0.0.1", "remote_port": )" + std::to_string(echo.port()) +
           (status.empty() ? "" : R"(, "status": ")" + status + "\"") + "}";
  };
  const std::pair<const char*, std::string> causes[] = {
      {"not json", "{\"forwardings\": [" + stored(a, "running")},
      {"second element lacks status",
       "{\"forwardings\": [" + stored(a, "running") + ", " + stored(b, "") + "]}"},
      {"an object of another shape", R"({"forwarding": [1, 2, 3]})"},
  };
  for (const auto& [name, text] : causes) {
    scratch_dir dir;
    working_dir cwd(dir.path());
    write_file("config.json", text);
    capture_stdout();
    load_config_from_json();
    // In the second cause b also appears in the file, but its element stopped the restore. b is
    // therefore absent from the table, and the create succeeds.
    forwarding_spec spec{b, "127.0.0.1", std::to_string(echo.port()), "tcp"};
    operation_outcome created = service::create_forwarding(spec);
    std::string out = captured_stdout();
    EXPECT_TRUE(created.success) << name << ": " << created.message << " (" << created.reason << ")";
    std::string kept;
    // The kept copy is found by its filename prefix alone; whatever follows "broken-" is not
    // checked.
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path().filename().string().rfind("config.json.broken-", 0) == 0)
        kept = e.path().string();
    ASSERT_FALSE(kept.empty()) << name << ": " << out;
    EXPECT_EQ(read_file(kept), text) << name;
    EXPECT_NE(out.find("无法加载的配置已保留为 config.json.broken-"), std::string::npos) << out;
    EXPECT_NE(read_file("config.json").find("\"local_port\": " + b), std::string::npos);
    // Port a may carry a relay restored in the second cause, so both ports and the table are
    // cleared before the next cause.
    kill_relays_of_port(std::stoi(a));
    kill_relays_of_port(std::stoi(b));
    mutex_lock lock(table_lock);
    running_socats.clear();
  }
}

// A leftover relay that belongs to another user cannot be ended: a line
// names it, its forwarding comes back stopped, and the restore goes on with
// the rest of the file.
TEST(restore_failure, a_leftover_of_another_user_is_named_and_the_restore_goes_on) {
  // Setting the user ids of the two forked children to other users requires an effective uid of 0.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  scratch_dir dir;
  working_dir cwd(dir.path());
  std::string a = std::to_string(free_port()), b = std::to_string(free_port());
  const std::string& stubborn = stubborn_relay_for_anyone();
  // This child takes another user's ids and runs the stubborn relay under the name socat,
  // listening on b. It is then a relay of b that the restoring child may not signal.
  pid_t other = ::fork();
  if (other == 0) {
    if (::setresuid(65534, 65534, 65534) != 0) ::_exit(1);
    ::execl(stubborn.c_str(), "socat", ("TCP4-LISTEN:" + b + ",fork").c_str(), nullptr);
    ::_exit(1);
  }
  // The file is written only once the other user's relay shows as running on b.
  ASSERT_TRUE(wait_until([&] { return is_socat_running(b); }));
  std::string c = std::to_string(free_port());
  std::string text = R"({"forwardings": [{"protocol": "tcp", "local_port": )" + a +
                     R"(, "remote_host": "h", "remote_port": 1, "status": "stopped"},
      {"protocol": "tcp", "local_port": )" +
                     b + R"(, "remote_host": "h", "remote_port": 1, "status": "running"},
      {"protocol": "tcp", "local_port": )" +
                     c + R"(, "remote_host": "h", "remote_port": 1, "status": "stopped"}]})";
  write_file("config.json", text);
  // Drop to a third user, who may not signal the relay, for the restore.
  pid_t tryer = ::fork();
  // The restore runs in a forked child so that dropping user ids leaves the test process
  // untouched. The chmods run while still root, letting the lower-privileged child read and save
  // in the directory. Each failed check exits with its own code from 2 to 5, because assertions in
  // the child would not reach the parent.
  if (tryer == 0) {
    ::chmod(".", 0777);
    ::chmod("config.json", 0666);
    if (::setresuid(65533, 65533, 65533) != 0) ::_exit(2);
    capture_stdout();
    load_config_from_json();
    std::string out = captured_stdout();
    {
      mutex_lock lock(table_lock);
      // All three rows are kept in file order, so the failure on b did not end the restore, and b
      // is stored stopped.
      if (running_socats.keys() != std::vector<std::string>{a, b, c}) ::_exit(3);
      if (running_socats.find(b)->status != "stopped") ::_exit(4);
    }
    if (out.find("端口 " + b + " 的 socat 进程") == std::string::npos ||
        out.find("不能由本程序结束") == std::string::npos ||
        out.find("加载配置失败") != std::string::npos)
      ::_exit(5);
    ::_exit(0);
  }
  // The parent checks that the child exited with 0, then kills the other user's relay with SIGKILL
  // and reaps it.
  int status = 0;
  ::waitpid(tryer, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(is_socat_running(b)) << "the other user's relay was left alone";
  ::kill(other, SIGKILL);
  ::waitpid(other, &status, 0);
}

// Relays slower to start than the launch wait (a loaded machine): the
// restore judges each once it holds its port or has ended, so one on a
// taken port comes back stopped and one on a free port running.
TEST(restore_failure, a_relay_slow_to_start_is_judged_once_it_has_settled) {
  scratch_dir dir;
  working_dir cwd(dir.path());
  echo_server echo;
  stand_in_path path;
  ::setenv("STUBBORN_RELAY_BECOME_SOCAT_AFTER_MS", "1200", 1);
  int taken = free_port();
  std::string free = std::to_string(free_port());
  // A listener on every address holds the taken port, so the slow relay for it must end. The relay
  // on the free port must come up and carry traffic.
  int fd = listen_on_any_address(taken);
  ASSERT_GE(fd, 0);
  auto stored = [&](const std::string& port) {
    return R"({"protocol": "tcp", "local_port": )" + port +
           R"(, "remote_host": "127.0.0.1", "remote_port": )" + std::to_string(echo.port()) +
           R"(, "status": "running"})";
  };
  write_file("config.json",
             "{\"forwardings\": [" + stored(std::to_string(taken)) + ", " + stored(free) + "]}");
  capture_stdout();
  load_config_from_json();
  std::string out = captured_stdout();
  ::unsetenv("STUBBORN_RELAY_BECOME_SOCAT_AFTER_MS");
  ::close(fd);
  {
    mutex_lock lock(table_lock);
    // Each relay is judged only after it has settled: the taken port is stored stopped with a
    // failure line, and the free one running.
    EXPECT_EQ(running_socats.find(std::to_string(taken))->status, "stopped") << out;
    EXPECT_EQ(running_socats.find(free)->status, "running") << out;
  }
  EXPECT_NE(out.find("启动 socat 失败: " + std::to_string(taken)), std::string::npos) << out;
  EXPECT_EQ(tcp_round_trip(std::stoi(free), "slow"), "slow");
  kill_relays_of_ports(std::vector<int>{taken, std::stoi(free)});
  mutex_lock lock(table_lock);
  running_socats.clear();
}

// While saves fail (here config.json points into a directory that is not
// there), a page load does not rebuild the table from the stale file: what
// the server acknowledged stays, and the reload says why it did not run.
TEST(restore_failure, a_page_load_keeps_changes_the_file_does_not_hold) {
  scratch_dir dir;
  working_dir cwd(dir.path());
  echo_server echo;
  std::string a = std::to_string(free_port());
  // config.json is a symlink into a directory that does not exist. Every save fails, and no file
  // can be read.
  std::filesystem::create_symlink("missing/config.json", "config.json");
  capture_stdout();
  operation_outcome created =
      service::create_forwarding({a, "127.0.0.1", std::to_string(echo.port()), "tcp"});
  ASSERT_TRUE(created.success) << created.message;
  // The create succeeds and its relay runs; the save error comes back separately in save_failure.
  EXPECT_FALSE(created.save_failure.empty()) << "the change is in effect, its save failed";
  // When the page load does not rebuild the table it returns the reason, which here starts with
  // the save failure text. The created row stays in the table, still running.
  std::optional<std::string> kept = reload_config_for_page();
  std::string out = captured_stdout();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->rfind("保存配置失败: ", 0), 0u) << *kept;
  {
    mutex_lock lock(table_lock);
    ASSERT_NE(running_socats.find(a), nullptr);
    EXPECT_EQ(running_socats.find(a)->status, "running");
  }
  EXPECT_EQ(tcp_round_trip(std::stoi(a), "kept"), "kept");
  // Once the file can be written, the page load writes the table first.
  std::filesystem::create_directory("missing");
  // Once the directory exists, the page load returns no reason. The file behind the symlink then
  // holds port a, saved from the table before any rebuild.
  EXPECT_FALSE(reload_config_for_page());
  EXPECT_NE(read_file("missing/config.json").find("\"local_port\": " + a), std::string::npos);
  kill_relays_of_port(std::stoi(a));
  mutex_lock lock(table_lock);
  running_socats.clear();
}

}  // namespace
}  // namespace portfwd
