// The real program in a scratch working directory, with real socat and nc:
// what a person running it sees.  Each start listens on loopback on a port
// the system picks (--listen 127.0.0.1:0) and is found by its console line,
// so these tests run beside each other; the default_port tests alone use the
// default address 0.0.0.0:1193.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "relay/relay_rule.h"
#include "support/test_support.h"
#include "sys/process_table.h"

extern char** environ;

namespace portfwd {
namespace {

using namespace support;
using json = nlohmann::ordered_json;
// The control port of the program last seen listening (wait_listening).
int control = 0;

enum class address { any_free, the_default };

// build/portfwd running in a directory, its output in files there.
class program {
 public:
  explicit program(const std::string& dir, std::vector<std::string> args = {},
                   address where = address::any_free)
      : dir_(dir) {
    if (where == address::any_free && std::find(args.begin(), args.end(), "--listen") == args.end())
      args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
    out_start_ = read_file(dir + "/stdout.log").size();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (dir + "/stdout.log").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (dir + "/stderr.log").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    std::vector<char*> argv{const_cast<char*>(PORTFWD_BINARY)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    args_ = std::move(args);
    ::posix_spawn(&pid_, PORTFWD_BINARY, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~program() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // True once this start has named its control address and the port
  // answers; `control` is then its port.
  bool wait_listening() {
    static const std::regex where("portfwd 控制页面: http://(\\[[^\\]]*\\]|[^/:]+):([0-9]+)/");
    bool up = wait_until(
        [&] {
          std::string out = this->out().substr(out_start_);
          std::smatch m;
          if (!std::regex_search(out, m, where)) return false;
          control = std::stoi(m[2]);
          return http_get(control, "/list_forwardings").status == 200;
        },
        std::chrono::seconds(15));
    return up && ::waitpid(pid_, nullptr, WNOHANG) == 0;
  }
  // Waits for the exit; the exit status, or -1 on a timeout or a signal.
  int wait_exit(std::chrono::seconds limit = std::chrono::seconds(20)) {
    int status = 0;
    bool done = wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!done) return -1;
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string out() const { return read_file(dir_ + "/stdout.log"); }
  std::string err() const { return read_file(dir_ + "/stderr.log"); }

 private:
  std::string dir_;
  std::vector<std::string> args_;
  size_t out_start_ = 0;  // where this start's lines begin in stdout.log
  pid_t pid_ = 0;
  bool exited_ = false;
};

json post(const std::string& path, const std::vector<std::pair<std::string, std::string>>& f) {
  return json::parse(http_post(control, path, f).body);
}
json get(const std::string& path) { return json::parse(http_get(control, path).body); }

std::set<std::string> socket_inodes(pid_t pid) {
  std::set<std::string> inodes;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return inodes;
  while (dirent* e = ::readdir(d)) {
    char target[256] = {};
    if (::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1) > 0 &&
        std::string(target).rfind("socket:", 0) == 0)
      inodes.insert(target);
  }
  ::closedir(d);
  return inodes;
}

// The TCP ports a process listens on, from the system's socket tables.
std::set<int> listening_ports(pid_t pid) {
  std::set<std::string> own = socket_inodes(pid);
  std::set<int> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(read_file(table));
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode;
      if (state == "0A" && own.count("socket:[" + inode + "]"))
        ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

// The probe processes (nc) a process has started and not yet reaped.
size_t probes_of(pid_t parent) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string stat = read_file(e.path().string() + "/stat");
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size())
      continue;
    std::string name = stat.substr(open + 1, close - open - 1);
    n += (name == "nc" || name == "nc.openbsd") && std::atoi(stat.c_str() + close + 4) == parent;
  }
  return n;
}

std::vector<pid_t> relays_of(const std::string& port) {
  std::vector<pid_t> pids;
  for (const auto& p : scan_processes())
    if (entry_matches_relay(p, port)) pids.push_back(p.pid);
  return pids;
}

// The port's relay processes once they stay the same for 300 ms (a probe's
// connection process of socat comes and goes; the own relay keeps its
// workers); empty if they never do within 10 s.
std::vector<pid_t> steady_relays_of(const std::string& port) {
  std::vector<pid_t> before = relays_of(port);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<pid_t> now = relays_of(port);
    if (now == before && !now.empty()) return now;
    before = now;
  }
  return {};
}

class binary : public ::testing::Test {
 protected:
  void TearDown() override {
    kill_relays_of_ports(ports_);
  }
  std::string port() {
    ports_.push_back(std::to_string(free_port()));
    return ports_.back();
  }
  json create(const std::string& local, const std::string& protocol = "tcp") {
    return post("/create_forwarding", {{"local_port", local},
                                       {"remote_host", "127.0.0.1"},
                                       {"remote_port", std::to_string(echo_.port())},
                                       {"protocol", protocol}});
  }
  std::string stored_element(const std::string& local, const std::string& status) {
    return R"({"protocol": "tcp", "local_port": )" + local +
           R"(, "remote_host": "127.0.0.1", "remote_port": )" + std::to_string(echo_.port()) +
           R"(, "status": ")" + status + R"(", "latency": "N/A", "traffic_in_total": 0,
             "traffic_out_total": 0})";
  }

  echo_server echo_;
  scratch_dir dir_;
  std::vector<std::string> ports_;
};

const std::regex measured("[0-9]+ms");

TEST_F(binary, forwardings_carry_traffic_and_leave_nothing_behind) {
  program app(dir_.path());
  ASSERT_TRUE(app.wait_listening()) << app.err();
  std::string t = port(), u = port();
  EXPECT_EQ(create(t)["status"], "success");
  EXPECT_EQ(create(u, "udp")["status"], "success");
  EXPECT_EQ(tcp_round_trip(std::stoi(t), "tcp bytes"), "tcp bytes");
  EXPECT_TRUE(wait_until(
      [&] {
        json l = get("/list_forwardings")["running_socats"];
        return std::regex_match(l[t]["latency"].get<std::string>(), measured) &&
               std::regex_match(l[u]["latency"].get<std::string>(), measured);
      },
      std::chrono::seconds(8)));
  // After the probe, whose per-peer process the system's socat may hand
  // datagrams that were queued beside the probe's.
  EXPECT_EQ(udp_round_trip(std::stoi(u), "udp bytes"), "udp bytes");
  json file = json::parse(read_file(dir_.file("config.json")));
  EXPECT_EQ(file["forwardings"][0]["local_port"], std::stoi(t));
  EXPECT_EQ(file["forwardings"][1]["protocol"], "udp");
  // No relay holds a socket of the server.
  std::set<std::string> ours = socket_inodes(app.pid());
  for (const auto& p : {t, u})
    for (pid_t relay : relays_of(p))
      for (const auto& inode : socket_inodes(relay)) EXPECT_EQ(ours.count(inode), 0u) << inode;
  EXPECT_EQ(post("/delete_forwarding", {{"local_port", t}})["status"], "success");
  EXPECT_EQ(post("/check_status", {{"local_port", u}})["status"], "success");
  // Every probe ends or is abandoned, and is reaped: no nc child is left,
  // nor any other zombie.
  EXPECT_TRUE(wait_until([&] { return probes_of(app.pid()) == 0; }, std::chrono::seconds(10)));
  EXPECT_TRUE(zombie_children(app.pid()).empty());
}

// The relay started is the socat that PATH names first: the system's, or
// portfwd's own when its directory leads PATH.
TEST_F(binary, the_relay_started_is_the_first_socat_on_path) {
  std::string expected;
  std::stringstream path(std::getenv("PATH"));
  for (std::string dir; std::getline(path, dir, ':') && expected.empty();)
    if (::access((dir + "/socat").c_str(), X_OK) == 0)
      expected = std::filesystem::canonical(dir + "/socat").string();
  program app(dir_.path());
  ASSERT_TRUE(app.wait_listening()) << app.err();
  std::string p = port();
  ASSERT_EQ(create(p)["status"], "success");
  std::vector<pid_t> relays = relays_of(p);
  ASSERT_FALSE(relays.empty());
  EXPECT_EQ(std::filesystem::canonical("/proc/" + std::to_string(relays[0]) + "/exe").string(),
            expected);
  EXPECT_EQ(tcp_round_trip(std::stoi(p), "through it"), "through it");
}

// With portfwd's own relay, page loads at one connect every 2 ms refuse
// and reset no client: each new relay takes over the old listening socket.
// (The system's socat closes its socket before the next one binds.)
TEST_F(binary, page_loads_refuse_and_reset_no_client_with_the_own_relay) {
  std::stringstream path(std::getenv("PATH"));
  std::string relay;
  for (std::string dir; std::getline(path, dir, ':') && relay.empty();)
    if (::access((dir + "/socat").c_str(), X_OK) == 0)
      relay = std::filesystem::canonical(dir + "/socat").filename().string();
  if (relay != "portfwd-relay") GTEST_SKIP() << "the system's socat serves here";
  program app(dir_.path());
  ASSERT_TRUE(app.wait_listening()) << app.err();
  std::string p = port();
  ASSERT_EQ(create(p)["status"], "success");
  std::atomic<bool> stop{false};
  std::atomic<int> served{0}, refused{0}, broken{0};
  std::mutex failures_lock;
  std::map<std::string, int> failures;  // why connects failed
  std::thread clients([&] {
    while (!stop) {
      auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
      tcp_connection c(std::stoi(p));
      if (!c.connected()) {
        int err = errno;
        ++refused;
        std::lock_guard<std::mutex> hold(failures_lock);
        ++failures[std::strerror(err)];
      } else if (!c.send_all("p") || c.receive(1, 3000) != "p")
        ++broken;
      else
        ++served;
      std::this_thread::sleep_until(next);
    }
  });
  for (int load = 0; load < 20; ++load) EXPECT_EQ(http_get(control, "/").status, 200);
  stop = true;
  clients.join();
  std::string why;
  for (const auto& [text, count] : failures) why += text + ": " + std::to_string(count) + "\n";
  EXPECT_EQ(refused.load(), 0) << why << app.out();
  EXPECT_EQ(broken.load(), 0) << app.out();
  EXPECT_GT(served.load(), 1000);
}

// The working directory renamed while the program runs: its relays are
// still its own (it took its mark at start), so a delete ends its relay and
// the shutdown leaves none behind.
TEST_F(binary, a_renamed_working_directory_keeps_its_relays_its_own) {
  scratch_dir parent;
  std::string before = parent.file("before"), after = parent.file("after");
  std::filesystem::create_directory(before);
  program app(before);
  ASSERT_TRUE(app.wait_listening()) << app.err();
  std::string p = port(), q = port();
  ASSERT_EQ(create(p)["status"], "success");
  ASSERT_EQ(create(q)["status"], "success");
  std::filesystem::rename(before, after);
  json deleted = post("/delete_forwarding", {{"local_port", p}});
  EXPECT_EQ(deleted["status"], "success") << deleted.dump();
  EXPECT_TRUE(wait_until([&] { return relays_of(p).empty(); }, std::chrono::seconds(3)));
  EXPECT_LT(tcp_connection(std::stoi(p)).connected(), 1);
  ::kill(app.pid(), SIGTERM);
  EXPECT_EQ(app.wait_exit(), 0) << app.out();
  EXPECT_TRUE(wait_until([&] { return relays_of(q).empty(); }, std::chrono::seconds(3)))
      << app.out();
}

TEST_F(binary, error_replies_and_plain_statuses) {
  program app(dir_.path());
  ASSERT_TRUE(app.wait_listening()) << app.err();
  std::string p = port(), q = port();
  create(p);
  EXPECT_EQ(create(p)["message"], "端口 " + p + " 已经被占用");
  EXPECT_EQ(create(q, "TCP")["message"], "无效的协议类型");
  EXPECT_EQ(create(q + "a")["message"], "启动转发失败: " + q + "a");
  json missing = post("/create_forwarding", {{"local_port", q}, {"protocol", "tcp"}});
  EXPECT_EQ(missing["status"], "error");
  EXPECT_EQ(missing["message"].get<std::string>().rfind("创建转发失败: ", 0), 0u);
  EXPECT_EQ(http_get(control, "/missing").status, 404);
  EXPECT_EQ(http_get(control, "/create_forwarding").status, 405);
  EXPECT_EQ(http_get(control, "/").status, 200);
  EXPECT_EQ(http_get(control, "/").headers["content-type"].rfind("text/html", 0), 0u);
}

TEST_F(binary, socat_missing_from_path) {
  // The program searches PATH for socat; start it with a PATH without one.
  std::string saved = std::getenv("PATH");
  ::setenv("PATH", dir_.path().c_str(), 1);
  program app(dir_.path());
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(app.wait_listening()) << app.err();
  json r = create(port());
  EXPECT_EQ(r["status"], "error");
  EXPECT_EQ(r["message"].get<std::string>().rfind("创建转发失败: ", 0), 0u);
  EXPECT_TRUE(get("/list_forwardings")["running_socats"].empty());
}

TEST_F(binary, sigterm_ends_the_relays_and_keeps_the_file) {
  std::string a = port(), b = port(), c = port();
  {
    program app(dir_.path());
    ASSERT_TRUE(app.wait_listening()) << app.err();
    create(a);
    create(b);
    create(c);
    post("/stop_forwarding", {{"local_port", b}});
    ASSERT_TRUE(wait_until([&] {
      json l = get("/list_forwardings")["running_socats"];
      return l[a]["latency"] != "Checking..." && l[c]["latency"] != "Checking...";
    }));
    // The probes' connection processes come and go; wait them out.
    ASSERT_FALSE(steady_relays_of(a).empty());
    ASSERT_FALSE(steady_relays_of(c).empty());
    std::string before = read_file(dir_.file("config.json"));
    pid_t pa = relays_of(a).at(0), pc = relays_of(c).at(0);
    size_t printed = app.out().size();
    ::kill(app.pid(), SIGTERM);
    EXPECT_EQ(app.wait_exit(), 0);
    EXPECT_EQ(app.out().substr(printed),
              "收到退出信号，正在清理...\n终止 socat 进程: " + a + ", PID: " + std::to_string(pa) +
                  "\n终止 socat 进程: " + c + ", PID: " + std::to_string(pc) +
                  "\n已清理所有 socat 进程\n");
    EXPECT_EQ(read_file(dir_.file("config.json")), before);
    EXPECT_TRUE(relays_of(a).empty());
    EXPECT_TRUE(relays_of(c).empty());
  }
  program again(dir_.path());
  ASSERT_TRUE(again.wait_listening()) << again.err();
  EXPECT_EQ(tcp_round_trip(std::stoi(a), "back again"), "back again");
  EXPECT_EQ(tcp_round_trip(std::stoi(c), "and again"), "and again");
  EXPECT_TRUE(relays_of(b).empty());
  json l = get("/list_forwardings")["running_socats"];
  EXPECT_EQ(l[b]["status"], "stopped");
  ::kill(again.pid(), SIGINT);
  EXPECT_EQ(again.wait_exit(), 0);
}

TEST_F(binary, sigint_during_a_create_lets_it_finish_then_ends_its_relay) {
  program app(dir_.path());
  ASSERT_TRUE(app.wait_listening()) << app.err();
  std::string p = port();
  std::thread creator([&] { EXPECT_EQ(create(p)["status"], "success"); });
  ASSERT_TRUE(wait_until([&] { return !relays_of(p).empty(); }));  // in its 0.5 s wait
  ::kill(app.pid(), SIGINT);
  creator.join();
  EXPECT_EQ(app.wait_exit(), 0);
  EXPECT_NE(app.out().find("终止 socat 进程: " + p + ", PID: "), std::string::npos) << app.out();
  EXPECT_TRUE(relays_of(p).empty());
}

// The control address is taken before the restore: on a taken one the
// program says so and ends without touching a relay or the file.
TEST_F(binary, a_taken_control_port_fails_before_any_relay_is_touched) {
  std::string p = port();
  write_file(dir_.file("config.json"),
             R"({"forwardings": [)" + stored_element(p, "running") + "]}");
  std::string before = read_file(dir_.file("config.json"));
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  std::string taken = std::to_string(free_port());
  addr.sin_port = htons(std::stoi(taken));
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::listen(holder, 1);
  program app(dir_.path(), {"--listen", "127.0.0.1:" + taken});
  int status = app.wait_exit();
  ::close(holder);
  EXPECT_EQ(status, 1);
  EXPECT_NE(app.err().find(taken), std::string::npos) << app.err();
  EXPECT_EQ(app.out(), "") << "nothing restored, nothing ended";
  EXPECT_TRUE(relays_of(p).empty());
  EXPECT_EQ(read_file(dir_.file("config.json")), before);
}

// A second start in the same directory (make run twice, say) exits at once
// and leaves the running instance and its relays as they are.
TEST_F(binary, a_second_start_in_the_same_directory_touches_nothing) {
  program first(dir_.path());
  ASSERT_TRUE(first.wait_listening()) << first.err();
  std::string first_port = std::to_string(control);
  std::string p = port();
  ASSERT_EQ(create(p)["status"], "success");
  // The first probe's connection process comes and goes; wait it out.
  ASSERT_TRUE(wait_until(
      [&] { return get("/list_forwardings")["running_socats"][p]["latency"] != "Checking..."; }));
  ASSERT_FALSE(steady_relays_of(p).empty());
  tcp_connection held(std::stoi(p));
  ASSERT_TRUE(held.send_all("open"));
  ASSERT_EQ(held.receive(4), "open");
  std::vector<pid_t> relays = relays_of(p);
  int other = free_port();
  program second(dir_.path(), {"--listen", "127.0.0.1:" + std::to_string(other)});
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_NE(second.err().find("已有一个 portfwd 在运行 (PID " + std::to_string(first.pid()) + ")"),
            std::string::npos)
      << second.err();
  // Both write to the same log files here: one banner, the first's.
  std::string out = first.out();
  EXPECT_EQ(out.find("portfwd 控制页面"), out.rfind("portfwd 控制页面")) << out;
  EXPECT_EQ(relays_of(p), relays);
  ASSERT_TRUE(held.send_all("still"));
  EXPECT_EQ(held.receive(5), "still");
  EXPECT_EQ(get("/list_forwardings")["running_socats"][p]["status"], "running");
  // The same on another directory but this control address: refused before
  // its restore.
  scratch_dir elsewhere;
  write_file(elsewhere.file("config.json"),
             R"({"forwardings": [)" + stored_element(p, "stopped") + "]}");
  program third(elsewhere.path(), {"--listen", "127.0.0.1:" + first_port});
  EXPECT_EQ(third.wait_exit(), 1);
  EXPECT_NE(third.err().find(first_port), std::string::npos) << third.err();
  EXPECT_EQ(relays_of(p), relays);
}

TEST_F(binary, a_signal_during_the_restore_shuts_down_after_it) {
  std::string elements;
  for (int i = 0; i < 6; ++i) {
    std::string p = port();
    elements += (i ? ", " : "") + stored_element(p, "running");
  }
  write_file(dir_.file("config.json"), R"({"forwardings": [)" + elements + "]}");
  program app(dir_.path());
  ASSERT_TRUE(wait_until([&] { return !relays_of(ports_[0]).empty(); }));
  ::kill(app.pid(), SIGTERM);
  EXPECT_EQ(app.wait_exit(), 0);
  std::string out = app.out();
  EXPECT_NE(out.find("收到退出信号，正在清理..."), std::string::npos);
  EXPECT_NE(out.find("已清理所有 socat 进程"), std::string::npos);
  for (const auto& p : ports_) EXPECT_TRUE(relays_of(p).empty()) << p;
  // A status refresh may save between the restore and the shutdown taking the
  // lock; the forwardings stay listed, and as running.
  json after = json::parse(read_file(dir_.file("config.json")))["forwardings"];
  ASSERT_EQ(after.size(), ports_.size());
  for (size_t i = 0; i < ports_.size(); ++i) {
    EXPECT_EQ(after[i]["local_port"], std::stoi(ports_[i]));
    EXPECT_EQ(after[i]["status"], "running");
  }
}

double parse_bytes(const std::string& text) {
  std::istringstream in(text);
  double v;
  std::string unit;
  in >> v >> unit;
  double scale = unit == "KB" ? 1024 : unit == "MB" ? 1048576 : unit == "GB" ? 1073741824 : 1;
  return v * scale;
}

TEST_F(binary, traffic_grows_while_connections_flow_and_survives_restarts) {
  std::string p = port();
  double total_in = 0;
  {
    program app(dir_.path());
    ASSERT_TRUE(app.wait_listening()) << app.err();
    create(p);
    tcp_connection held(std::stoi(p));
    std::string payload(2 * 1024 * 1024, 'z');
    ASSERT_TRUE(held.send_all(payload));
    ASSERT_EQ(held.receive(payload.size(), 10000).size(), payload.size());
    json open = get("/forwarding_traffic")["traffic_data"][p];
    EXPECT_TRUE(
        std::regex_match(open["traffic_in_total"].get<std::string>(), std::regex("[0-9.]+ MB")))
        << open.dump();
    EXPECT_GE(parse_bytes(open["traffic_out_total"]), 4.0 * 1024 * 1024 * 0.99);
    // Totals alone are saved at most every 5 s; the shutdown writes them.
    ::kill(app.pid(), SIGTERM);
    EXPECT_EQ(app.wait_exit(), 0);
  }
  {
    json stored = json::parse(read_file(dir_.file("config.json")))["forwardings"][0];
    total_in = stored["traffic_in_total"].get<double>();
    EXPECT_GE(total_in, 4.0 * 1024 * 1024);
    program app(dir_.path());
    ASSERT_TRUE(app.wait_listening()) << app.err();
    json t = get("/forwarding_traffic")["traffic_data"][p];
    EXPECT_GE(parse_bytes(t["traffic_in_total"]), total_in * 0.99);
    // /metrics agrees with the totals and parses as the text format.
    http_reply m = http_get(control, "/metrics");
    EXPECT_EQ(m.headers["content-type"].rfind("text/plain; version=0.0.4", 0), 0u);
    std::map<std::string, double> samples;
    std::set<std::string> typed;
    std::istringstream lines(m.body);
    std::string line;
    std::regex sample(
        R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\]|\\.)*",?)*\})? (\S+))");
    while (std::getline(lines, line)) {
      if (line.rfind("# TYPE ", 0) == 0) {
        typed.insert(line.substr(7, line.find(' ', 7) - 7));
        continue;
      }
      if (line.rfind("# HELP ", 0) == 0) continue;
      std::smatch s;
      ASSERT_TRUE(std::regex_match(line, s, sample)) << line;
      EXPECT_EQ(typed.count(s[1]), 1u) << "no TYPE before " << line;
      if (line.find("local_port=\"" + p + "\"") != std::string::npos)
        samples[s[1]] = std::stod(s[5]);
    }
    EXPECT_EQ(samples["portfwd_forwarding_up"], 1);
    EXPECT_EQ(samples["portfwd_relay_up"], 1);
    EXPECT_GE(samples["portfwd_relay_processes"], 1);
    json file = json::parse(read_file(dir_.file("config.json")))["forwardings"][0];
    EXPECT_EQ(samples["portfwd_forwarding_read_bytes_total"],
              file["traffic_in_total"].get<double>());
    for (const char* name :
         {"portfwd_build_info", "portfwd_host_cpu_seconds_total", "portfwd_host_memory_usage_ratio",
          "process_resident_memory_bytes", "process_cpu_seconds_total", "process_open_fds",
          "process_start_time_seconds"})
      EXPECT_TRUE(typed.count(name)) << name;
    EXPECT_NE(m.body.find("portfwd_build_info{version=\""), std::string::npos);
  }
}

TEST_F(binary, a_kill_at_any_moment_leaves_a_whole_config) {
  std::vector<std::string> ports;
  for (int i = 0; i < 3; ++i) ports.push_back(port());
  std::mt19937 random(12345);
  for (int round = 0; round < 8; ++round) {
    program app(dir_.path());
    ASSERT_TRUE(app.wait_listening()) << app.err();
    std::atomic<bool> stop{false};
    std::thread changer([&] {
      for (int n = 0; !stop; ++n) {
        const std::string& p = ports[n % 3];
        try {  // the server dies under it
          create(p);
          get("/forwarding_traffic");
          post("/stop_forwarding", {{"local_port", p}});
          post("/delete_forwarding", {{"local_port", p}});
        } catch (const std::exception&) {
        }
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + random() % 1200));
    ::kill(app.pid(), SIGKILL);
    stop = true;
    changer.join();
    app.wait_exit();
    // No file is as whole as any: a kill before the first create's save
    // (a loaded machine) leaves none.
    if (file_exists(dir_.file("config.json"))) {
      std::string doc = read_file(dir_.file("config.json"));
      EXPECT_NO_THROW(json::parse(doc)) << "round " << round << ": " << doc;
      EXPECT_TRUE(json::parse(doc, nullptr, false).contains("forwardings")) << doc;
    }
    kill_relays_of_ports(ports);
  }
}

TEST_F(binary, empty_table_traffic_answers_and_saves) {
  program app(dir_.path());
  ASSERT_TRUE(app.wait_listening()) << app.err();
  json t = get("/forwarding_traffic");
  EXPECT_EQ(t["status"], "success");
  EXPECT_TRUE(t["traffic_data"].empty());
  EXPECT_EQ(read_file(dir_.file("config.json")), "{\n    \"forwardings\": []\n}");
  json s1 = get("/system_info"), s2 = get("/system_info");
  EXPECT_EQ(s2.size(), 4u);
  EXPECT_TRUE(s1["cpu_usage"].is_number_float());
}

// What a kill -9 at any moment must never leave: a port held by a relay no
// stored forwarding has, a temporary file, a broken config.json, or a lost
// forwarding whose creation was answered.
TEST_F(binary, kill_nine_rounds_lose_nothing_and_leave_nothing) {
  std::vector<std::string> pool;
  for (int i = 0; i < 4; ++i) pool.push_back(port());
  enum class known { absent, present, unknown };
  std::map<std::string, known> state;
  for (const auto& p : pool) state[p] = known::absent;
  std::mt19937 random(20261216);
  // PORTFWD_KILL_ROUNDS rounds (make soak sets many), 15 by default.
  const char* wanted = std::getenv("PORTFWD_KILL_ROUNDS");
  const int rounds = wanted ? std::atoi(wanted) : 15;
  for (int round = 0; round < rounds; ++round) {
    program app(dir_.path());
    ASSERT_TRUE(app.wait_listening()) << "round " << round << ": " << app.err();
    // The state the last round left, as this start found it.
    std::string doc = read_file(dir_.file("config.json"));
    json stored = json::parse(doc.empty() ? "{\"forwardings\": []}" : doc, nullptr, false);
    ASSERT_FALSE(stored.is_discarded()) << "round " << round << ": " << doc;
    std::set<std::string> listed;
    for (const auto& f : stored["forwardings"])
      listed.insert(std::to_string(f["local_port"].get<int>()));
    for (const auto& p : pool) {
      if (state[p] == known::present) {
        EXPECT_TRUE(listed.count(p)) << "round " << round << ": lost " << p;
      }
      if (state[p] == known::absent) {
        EXPECT_FALSE(listed.count(p)) << "round " << round << ": " << p;
      }
      if (!listed.count(p)) {
        EXPECT_FALSE(is_port_in_use(p)) << "round " << round << ": stuck " << p;
      }
    }
    // The new program's own saves may be under way; no one else's may be left.
    std::string own = ".";
    own += std::to_string(app.pid());
    own += '.';
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      std::string name = e.path().filename().string();
      if (name.find(own) != std::string::npos) continue;
      EXPECT_EQ(name.find(".tmp"), std::string::npos) << "round " << round << ": " << name;
    }
    std::atomic<bool> stop{false};
    std::mutex state_lock;
    std::thread changer([&, seed = random()] {
      std::mt19937 pick(seed);  // its own: the main thread draws the kill times
      for (int n = 0; !stop; ++n) {
        const std::string& p = pool[pick() % pool.size()];
        const std::string& q = pool[pick() % pool.size()];
        int op = static_cast<int>(pick() % 4);
        {
          std::lock_guard<std::mutex> lock(state_lock);
          state[p] = state[q] = known::unknown;  // until its answer arrives
        }
        http_reply r;
        if (op == 0)
          r = http_post(control, "/create_forwarding",
                        {{"local_port", p},
                         {"remote_host", "127.0.0.1"},
                         {"remote_port", std::to_string(echo_.port())},
                         {"protocol", "tcp"}});
        else if (op == 1)
          r = http_post(control, "/update_forwarding",
                        {{"local_port_original", p},
                         {"local_port", q},
                         {"remote_host", "127.0.0.1"},
                         {"remote_port", std::to_string(echo_.port())},
                         {"protocol", "tcp"}});
        else if (op == 2)
          r = http_post(control, "/delete_forwarding", {{"local_port", p}});
        else
          r = http_get(control, "/forwarding_traffic");
        json reply = json::parse(r.body, nullptr, false);
        if (r.status != 200 || reply.is_discarded()) break;  // killed under it
        if (reply["status"] != "success" || op == 3) continue;
        std::lock_guard<std::mutex> lock(state_lock);
        json table = reply["running_socats"];
        state[p] = table.contains(p) ? known::present : known::absent;
        state[q] = table.contains(q) ? known::present : known::absent;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + random() % 1300));
    ::kill(app.pid(), SIGKILL);
    stop = true;
    changer.join();
    app.wait_exit();
  }
  kill_relays_of_ports(pool);
}

// A connection in progress is carried by its own process; the shutdown ends
// it with the relay, and says so only for the relay.
TEST_F(binary, sigterm_ends_open_connections_too) {
  program app(dir_.path());
  ASSERT_TRUE(app.wait_listening()) << app.err();
  std::string p = port();
  ASSERT_EQ(create(p)["status"], "success");
  tcp_connection held(std::stoi(p));
  ASSERT_TRUE(held.send_all("open"));
  ASSERT_EQ(held.receive(4), "open");
  std::vector<pid_t> pids = relays_of(p);
  ASSERT_GE(pids.size(), 2u);
  size_t printed = app.out().size();
  ::kill(app.pid(), SIGTERM);
  EXPECT_EQ(app.wait_exit(), 0);
  EXPECT_EQ(app.out().substr(printed), "收到退出信号，正在清理...\n终止 socat 进程: " + p +
                                           ", PID: " + std::to_string(pids[0]) +
                                           "\n已清理所有 socat 进程\n");
  EXPECT_TRUE(held.closed_by_peer());
  EXPECT_TRUE(relays_of(p).empty());
}

// The command line: what prints and exits, and what serves elsewhere.
TEST_F(binary, command_line_options) {
  struct {
    std::vector<std::string> args;
    int status;
    std::string out, err;  // parts each must hold
  } cases[] = {
      {{"--help"}, 0, "用法: portfwd", ""},
      {{"-h"}, 0, "用法: portfwd", ""},
      {{"--version"}, 0, "portfwd 1.1.0", ""},
      {{"-V"}, 0, "portfwd 1.1.0", ""},
      {{"--bogus"}, 2, "", "portfwd: 未知的选项: --bogus\n用 portfwd --help 查看所有选项\n"},
      {{"--listen", "1.2.3:80"}, 2, "", "--listen"},
      {{"--listen", "127.0.0.1:99999"}, 2, "", "--listen"},
      {{"--listen", "[::1]"}, 2, "", "--listen"},
      {{"--listen", "bad_name:80"}, 2, "", "--listen"},
      {{"--allow-host", "-x.example"}, 2, "", "--allow-host"},
      {{"--allow-host", "a b"}, 2, "", "--allow-host"},
      {{"--trusted-proxy", "proxy.example"}, 2, "", "--trusted-proxy"},
      {{"--password-file", dir_.file("none")}, 2, "", "无法读取密码文件"},
      {{"--token-file", dir_.file("none")}, 2, "", "无法读取令牌文件"},
      {{"--token-file"}, 2, "", "--token-file 需要一个文件路径"},
  };
  for (const auto& c : cases) {
    scratch_dir d;
    program app(d.path(), c.args);
    EXPECT_EQ(app.wait_exit(), c.status) << c.args[0];
    EXPECT_NE(app.out().find(c.out), std::string::npos) << app.out();
    EXPECT_NE(app.err().find(c.err), std::string::npos) << app.err();
    if (c.status == 2) {
      std::string err = app.err();
      EXPECT_LE(std::count(err.begin(), err.end(), '\n'), 2) << "one line and a hint";
    }
    EXPECT_FALSE(file_exists(d.file("config.json")));  // nothing was served or saved
  }
}

TEST_F(binary, listens_where_it_is_told_and_accepts_allowed_names) {
  int other = free_port();
  program app(dir_.path(), {"--listen", "127.0.0.1:" + std::to_string(other), "--allow-host",
                            "portfwd.example.com"});
  ASSERT_TRUE(wait_until([&] { return http_get(other, "/list_forwardings").status == 200; },
                         std::chrono::seconds(15)))
      << app.err();
  // The line comes once the server runs, so it may follow the first answer.
  EXPECT_TRUE(wait_until([&] {
    return app.out().find("portfwd 控制页面: http://127.0.0.1:" + std::to_string(other) + "/") !=
           std::string::npos;
  })) << app.out();
  EXPECT_EQ(app.out().find("警告"), std::string::npos) << "loopback needs no warning";
  EXPECT_EQ(listening_ports(app.pid()), std::set<int>{other}) << "nowhere else, 1193 neither";
  auto with_host = [&](const std::string& host) {
    return http_raw(other, "GET /list_forwardings HTTP/1.1\r\nHost: " + host +
                               "\r\nConnection: close\r\n\r\n")
        .status;
  };
  EXPECT_EQ(with_host("portfwd.example.com"), 200);
  EXPECT_EQ(with_host("other.example.com"), 421);
  ::kill(app.pid(), SIGTERM);
  EXPECT_EQ(app.wait_exit(), 0);
  // By name, and on IPv6 loopback.
  for (std::string listen :
       {"localhost:" + std::to_string(other), "[::1]:" + std::to_string(other)}) {
    scratch_dir d;
    program by_name(d.path(), {"--listen", listen});
    EXPECT_TRUE(
        wait_until([&] { return by_name.out().find("portfwd 控制页面") != std::string::npos; },
                   std::chrono::seconds(15)))
        << listen << ": " << by_name.err();
    ::kill(by_name.pid(), SIGTERM);
    EXPECT_EQ(by_name.wait_exit(), 0) << listen;
  }
}

// Without nc on the search path the program says so at start, and the page
// shows it; forwardings still work, their latency "N/A".
TEST_F(binary, a_missing_probe_is_named_on_the_console_and_the_page) {
  scratch_dir bin;
  std::stringstream path(std::getenv("PATH"));
  for (std::string dir; std::getline(path, dir, ':');)
    if (::access((dir + "/socat").c_str(), X_OK) == 0) {
      std::filesystem::create_symlink(std::filesystem::canonical(dir + "/socat"),
                                      bin.file("socat"));
      break;
    }
  std::string saved = std::getenv("PATH");
  ::setenv("PATH", bin.path().c_str(), 1);
  program app(dir_.path());
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(app.wait_listening()) << app.err();
  EXPECT_NE(app.out().find("启动检查: 在搜索路径中找不到 nc，延迟将一直显示为 N/A"),
            std::string::npos)
      << app.out();
  EXPECT_EQ(app.out().find("找不到 socat"), std::string::npos);
  EXPECT_NE(http_get(control, "/").body.find("在搜索路径中找不到 nc"), std::string::npos);
  std::string p = port();
  ASSERT_EQ(create(p)["status"], "success");
  EXPECT_TRUE(wait_until(
      [&] { return get("/list_forwardings")["running_socats"][p]["latency"] == "N/A"; }));
}

// The operators' tools through the real program, with whichever relay PATH
// names: a named forwarding with listen options, its connections, the
// export and an import's preview, the history and the change log.
TEST_F(binary, names_options_connections_export_and_history_work_end_to_end) {
  program app(dir_.path());
  ASSERT_TRUE(app.wait_listening()) << app.err();
  std::string p = port(), q = port();
  json r = post("/create_forwarding", {{"local_port", p},
                                       {"remote_host", "127.0.0.1"},
                                       {"remote_port", std::to_string(echo_.port())},
                                       {"protocol", "tcp"},
                                       {"name", "backend"},
                                       {"allow_from", "127.0.0.0/8"},
                                       {"max_connections", "5"}});
  ASSERT_EQ(r["status"], "success") << r.dump();
  tcp_connection held(std::stoi(p));
  ASSERT_TRUE(held.send_all("x"));
  ASSERT_EQ(held.receive(1), "x");
  json c = get("/forwarding_connections?local_port=" + p);
  ASSERT_EQ(c["connections"].size(), 1u) << c.dump();
  std::string exported = http_get(control, "/export").body;
  EXPECT_EQ(json::parse(exported)["forwardings"][0]["name"], "backend");
  std::string document =
      R"({"forwardings": [{"protocol": "tcp", "local_port": )" + q +
      R"(, "remote_host": "127.0.0.1", "remote_port": 1, "status": "running"}]})";
  json preview = post("/import_preview", {{"document", document}});
  EXPECT_EQ(preview["items"][0]["kind"], "new");
  EXPECT_EQ(get("/traffic_history?local_port=" + p)["status"], "success");
  EXPECT_EQ(get("/changes")["changes"][0]["operation"], "create_forwarding");
  EXPECT_TRUE(file_exists(dir_.file("changes.log")));
  EXPECT_TRUE(wait_until([&] { return file_exists(dir_.file("traffic_history.json")); }));
  ::kill(app.pid(), SIGTERM);
  EXPECT_EQ(app.wait_exit(), 0);
  EXPECT_TRUE(held.closed_by_peer());
}

// The working directory on a disk that fills up (a small tmpfs, where the
// test may mount one).  Changes go on and say that the save failed;
// config.json stays the last whole document and no temporary is left; a
// page load keeps the table instead of reloading the older file; and once
// space is freed the file catches up by itself, so a kill -9 then loses
// nothing.
TEST_F(binary, a_full_disk_keeps_the_file_whole_and_catches_up_once_freed) {
  std::string disk = dir_.file("disk");
  ASSERT_EQ(::mkdir(disk.c_str(), 0755), 0);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  struct unmount_at_end {
    std::string at;
    ~unmount_at_end() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  std::string a = port(), b = port();
  {
    program app(disk);
    ASSERT_TRUE(app.wait_listening()) << app.err();
    ASSERT_EQ(create(a)["status"], "success");
    std::string whole = read_file(disk + "/config.json");
    {
      int fd = ::open((disk + "/fill").c_str(), O_WRONLY | O_CREAT, 0644);
      ASSERT_GE(fd, 0);
      std::string block(4096, 'x');
      while (::write(fd, block.data(), block.size()) > 0) {
      }
      ::close(fd);
    }
    json r = create(b);
    EXPECT_EQ(r["status"], "success") << r.dump();
    EXPECT_NE(r.value("warning", "").find("保存配置失败: "), std::string::npos) << r.dump();
    EXPECT_EQ(tcp_round_trip(std::stoi(b), "on a full disk"), "on a full disk");
    EXPECT_EQ(post("/stop_forwarding", {{"local_port", a}})["status"], "success");
    EXPECT_EQ(http_get(control, "/").status, 200);
    json table = get("/list_forwardings")["running_socats"];
    EXPECT_TRUE(table.contains(b)) << "a page load must not reload the older file";
    EXPECT_EQ(table[a]["status"], "stopped");
    EXPECT_EQ(read_file(disk + "/config.json"), whole);
    for (const auto& entry : std::filesystem::directory_iterator(disk))
      EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
    std::remove((disk + "/fill").c_str());
    EXPECT_TRUE(wait_until(
        [&] {
          json file = json::parse(read_file(disk + "/config.json"), nullptr, false);
          return file.is_object() && file["forwardings"].size() == 2 &&
                 file["forwardings"][0]["status"] == "stopped";
        },
        std::chrono::seconds(30)))
        << read_file(disk + "/config.json");
    ::kill(app.pid(), SIGKILL);
    app.wait_exit();
  }
  kill_relays_of_ports(ports_);
  program again(disk);
  ASSERT_TRUE(again.wait_listening()) << again.err();
  json table = get("/list_forwardings")["running_socats"];
  EXPECT_EQ(table[a]["status"], "stopped");
  EXPECT_EQ(table[b]["status"], "running");
  EXPECT_EQ(tcp_round_trip(std::stoi(b), "restored"), "restored");
}

// The default address, 0.0.0.0:1193: the one test that takes the fixed port
// (ctest runs it on its own).
class default_port : public binary {};

// On every interface without a login: the URLs to open, and a warning.
TEST_F(default_port, an_open_page_is_named_and_warned_about) {
  if (is_port_in_use("1193")) GTEST_SKIP() << "port 1193 is taken on this machine";
  program app(dir_.path(), {}, address::the_default);
  ASSERT_TRUE(app.wait_listening()) << app.err();
  EXPECT_EQ(control, 1193);
  EXPECT_EQ(listening_ports(app.pid()), std::set<int>{1193});
  std::string out = app.out();
  EXPECT_NE(out.find("portfwd 控制页面: http://0.0.0.0:1193/\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  在浏览器中打开: http://127.0.0.1:1193/\n"), std::string::npos) << out;
  EXPECT_NE(out.find("警告: 未启用登录"), std::string::npos) << out;
}

}  // namespace
}  // namespace portfwd
