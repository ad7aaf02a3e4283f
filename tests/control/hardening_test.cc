// The server under hostile and broken input and under load, in-process on an
// ephemeral loopback port.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "control/dispatch.h"
#include "control/http_server.h"
#include "control/routes.h"
#include "relay/relay_rule.h"
#include "service/refresh.h"
#include "state/forwarding_table.h"
#include "support/server_fixture.h"
#include "sys/memory.h"
#include "support/test_support.h"
#include "sys/child_process.h"

namespace portfwd {
namespace {

using namespace support;
using json = nlohmann::ordered_json;

#ifdef PORTFWD_SANITIZED
constexpr bool kSanitized = true;  // memory and time run several times over
#else
constexpr bool kSanitized = false;
#endif

long status_field(const char* name) {
  std::string s = read_file("/proc/self/status");
  size_t at = s.find(name);
  return at == std::string::npos ? -1 : std::stol(s.substr(at + std::strlen(name)));
}

long open_descriptors() {
  long n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

class hardening : public server_fixture {
 protected:
  // The heap as the program sets it up (sys/memory.h), before the server's
  // threads start: this test's process holds the server and its clients.
  // The head and body deadlines are shortened so the cuts are seen in
  // seconds (the program's are 10 s).
  void SetUp() override {
    limit_heap_arenas();
    settings_.head_deadline = kDeadline;
    settings_.request_deadline = kDeadline;
    server_fixture::SetUp();
  }
  static constexpr std::chrono::seconds kDeadline{4};
  // A list request, from `source` when given (another loopback address, as a
  // second client of an attacked server would be).
  bool normal_request_answered(const char* source = nullptr) {
    http_reply r =
        http_raw(http_,
                 "GET /list_forwardings HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(http_) +
                     "\r\nConnection: close\r\n\r\n",
                 15000, source);
    return r.status == 200 && json::parse(r.body)["status"] == "success";
  }
  // Answered within a second (checked outside sanitizers, which slow
  // everything several times over).
  void expect_answered_promptly(const char* source, const std::string& during) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(normal_request_answered(source)) << during;
    if (!kSanitized) {
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << during;
    }
  }
  std::string head(const std::string& extra = "") {
    return "Host: 127.0.0.1:" + std::to_string(http_) + "\r\n" + extra;
  }
};

TEST_F(hardening, malformed_requests_get_4xx_or_an_error_and_nothing_breaks) {
  const std::string body = "local_port=1&remote_host=h&remote_port=1&protocol=x";
  // A bare LF ends lines as the standard lets recipients accept; such a
  // request is well-formed otherwise and is answered.
  http_reply lf = http_raw(http_, "GET /list_forwardings HTTP/1.1\nHost: 127.0.0.1\n\n");
  EXPECT_TRUE(lf.status == 200 || (lf.status >= 400 && lf.status < 500)) << lf.status;
  std::vector<std::pair<std::string, std::string>> corpus = {
      {"bare LF in a POST", "POST /check_status HTTP/1.1\n" + head() +
                                "Content-Length: 3\nContent-Type: text/plain\n\nabc"},
      {"duplicate content-length",
       "POST /create_forwarding HTTP/1.1\r\n" + head() +
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 5\r\n"
           "Content-Length: 50\r\n\r\n" +
           body},
      {"content-length and chunked",
       "POST /create_forwarding HTTP/1.1\r\n" + head() +
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 5\r\n"
           "Transfer-Encoding: chunked\r\n\r\n5\r\nlocal\r\n0\r\n\r\n"},
      {"negative chunk size",
       "POST /create_forwarding HTTP/1.1\r\n" + head() +
           "Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n"
           "-5\r\nabc\r\n0\r\n\r\n"},
      {"huge chunk size",
       "POST /create_forwarding HTTP/1.1\r\n" + head() +
           "Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n"
           "ffffffffffffffffffff\r\nabc\r\n0\r\n\r\n"},
      {"negative content-length",
       "POST /create_forwarding HTTP/1.1\r\n" + head() +
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: -1\r\n\r\n"},
      {"NUL in the request line",
       std::string("GET /list_for\0wardings HTTP/1.1\r\n", 34) + head() + "\r\n"},
      {"NUL in a field",
       "POST /check_status HTTP/1.1\r\n" + head() +
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 15\r\n\r\n" +
           std::string("local_port=1\0\0\0", 15)},
      {"invalid percent-encoding",
       "POST /check_status HTTP/1.1\r\n" + head() +
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 16\r\n\r\n"
           "local_port=%zz%4"},
      {"broken multipart boundary",
       "POST /create_forwarding HTTP/1.1\r\n" + head() +
           "Content-Type: multipart/form-data; boundary=abc\r\nContent-Length: 40\r\n\r\n"
           "--abd\r\nContent-Disposition: form-data\r\n\r\n"},
      {"multipart without boundary",
       "POST /create_forwarding HTTP/1.1\r\n" + head() +
           "Content-Type: multipart/form-data\r\nContent-Length: 4\r\n\r\nabcd"},
      {"non-UTF-8 field value",
       "POST /check_status HTTP/1.1\r\n" + head() +
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 16\r\n\r\n"
           "local_port=%ff%fe"},

      {"unknown method", "BREW /list_forwardings HTTP/1.1\r\n" + head() + "\r\n"},
      {"HTTP/1.1 without Host", "GET /list_forwardings HTTP/1.1\r\n\r\n"},
      {"absolute URI to another host",
       "GET http://example.com/list_forwardings HTTP/1.1\r\n" + head() + "\r\n"},
      {"10 MiB body",
       "POST /create_forwarding HTTP/1.1\r\n" + head() +
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 10485760\r\n\r\n" +
           "local_port=" + std::string(10485760 - 11, '1')},
      {"100 MiB header line", "GET /list_forwardings HTTP/1.1\r\n" + head() +
                                  "X-Big: " + std::string(100 << 20, 'a') + "\r\n\r\n"},
  };
  normal_request_answered();
  long rss_before = status_field("VmRSS:");
  for (const auto& [name, raw] : corpus) {
    auto started = std::chrono::steady_clock::now();
    http_reply r = http_raw(http_, raw, 20000);
    std::printf("%s: %d in %lld ms\n", name.c_str(), r.status,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - started)
                                           .count()));
    bool refused = r.status >= 400 && r.status < 500;
    bool error_reply = r.status == 200 && r.body.find("\"status\":\"error\"") != std::string::npos;
    bool closed = r.status == 0;  // the server dropped the connection
    EXPECT_TRUE(refused || error_reply || closed) << name << ": " << r.status << " " << r.body;
    EXPECT_TRUE(normal_request_answered()) << "after " << name;
  }
  // Bytes that are no request at all (a TLS hello) may get no answer; they
  // must not hold up anyone else.
  tcp_connection tls(http_);
  tls.send_all(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15));
  EXPECT_TRUE(normal_request_answered());
  if (!kSanitized) {
    EXPECT_LT(status_field("VmRSS:") - rss_before, 16 * 1024) << "kB of resident memory grew";
  }
  mutex_lock lock(table_lock);
  EXPECT_TRUE(running_socats.empty());
}

TEST_F(hardening, foreign_hosts_and_cross_site_posts_are_refused) {
  const std::string form =
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 12\r\n";
  struct {
    std::string request;
    int status;
  } cases[] = {
      {"GET /list_forwardings HTTP/1.1\r\nHost: evil.example\r\n\r\n", 421},
      {"GET / HTTP/1.1\r\nHost: evil.example:1193\r\n\r\n", 421},
      {"GET /list_forwardings HTTP/1.1\r\nHost: 10.1.2.3:1193\r\n\r\n", 200},
      {"GET /list_forwardings HTTP/1.1\r\nHost: [::1]:1193\r\n\r\n", 200},
      {"GET /list_forwardings HTTP/1.1\r\nHost: LOCALHOST\r\n\r\n", 200},
      {"GET /list_forwardings HTTP/1.0\r\n\r\n", 200},
      {"POST /check_status HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n" + form +
           "\r\nlocal_port=1",
       403},
      {"POST /check_status HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-Fetch-Site: cross-site\r\n" + form +
           "\r\nlocal_port=1",
       403},
      {"POST /check_status HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-Fetch-Site: same-site\r\n" + form +
           "\r\nlocal_port=1",
       403},
      {"POST /check_status HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://127.0.0.1\r\n"
       "Sec-Fetch-Site: same-origin\r\n" +
           form + "\r\nlocal_port=1",
       200},
      {"POST /check_status HTTP/1.1\r\nHost: 127.0.0.1\r\n" + form + "\r\nlocal_port=1", 200},
      // Fetch Metadata: another site may navigate to the page, nothing else.
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-Fetch-Site: cross-site\r\n"
       "Sec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n\r\n",
       403},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-Fetch-Site: same-site\r\n"
       "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: iframe\r\n\r\n",
       403},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-Fetch-Site: cross-site\r\n"
       "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n\r\n",
       200},
      {"GET /list_forwardings HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-Fetch-Site: cross-site\r\n"
       "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n\r\n",
       403},
      {"GET /system_info HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-Fetch-Site: cross-site\r\n"
       "Sec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n\r\n",
       403},
      {"GET /system_info HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-Fetch-Site: same-origin\r\n"
       "Sec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n\r\n",
       200},
      {"GET /system_info HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-Fetch-Site: none\r\n\r\n", 200},
      // Behind a TLS proxy the page's Origin is https; its host and port
      // must still be this server's, or a name it answers to.
      {"POST /check_status HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://127.0.0.1\r\n" + form +
           "\r\nlocal_port=1",
       200},
      {"POST /check_status HTTP/1.1\r\nHost: 127.0.0.1:1193\r\nOrigin: http://127.0.0.1:1193\r\n" +
           form + "\r\nlocal_port=1",
       200},
      {"POST /check_status HTTP/1.1\r\nHost: 127.0.0.1:1193\r\nOrigin: "
       "https://PortFwd.Example.org\r\n" +
           form + "\r\nlocal_port=1",
       200},
      {"POST /check_status HTTP/1.1\r\nHost: 127.0.0.1:1193\r\nOrigin: "
       "https://portfwd.example.org:8443\r\n" +
           form + "\r\nlocal_port=1",
       200},
      {"POST /check_status HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://evil.example\r\n" + form +
           "\r\nlocal_port=1",
       403},
      {"POST /check_status HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://127.0.0.1:8443\r\n" +
           form + "\r\nlocal_port=1",
       403},
      {"POST /check_status HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: null\r\n" + form +
           "\r\nlocal_port=1",
       403},
      {"POST /check_status HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: ftp://127.0.0.1\r\n" + form +
           "\r\nlocal_port=1",
       403},
  };
  allow_host_name("portfwd.example.org");
  for (const auto& c : cases) {
    http_reply r = http_raw(http_, c.request);
    EXPECT_EQ(r.status, c.status) << c.request;
    EXPECT_EQ(r.headers["x-frame-options"], "DENY");
    EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
    for (const auto& [name, value] : r.headers)
      EXPECT_EQ(name.rfind("access-control-allow", 0), std::string::npos) << name;
  }
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  EXPECT_EQ(http_raw(http_, std::string("GET /list_forwardings HTTP/1.1\r\nHost: ") + name +
                                ":1193\r\n\r\n")
                .status,
            200);
  http_reply page = http_get(http_, "/");
  EXPECT_NE(page.headers["content-security-policy"].find("frame-ancestors 'none'"),
            std::string::npos);
}

TEST_F(hardening, slow_clients_do_not_hold_up_others) {
  std::vector<std::unique_ptr<tcp_connection>> slow;
  for (int i = 0; i < 200; ++i) {
    slow.push_back(std::make_unique<tcp_connection>(http_));
    slow.back()->send_all("G");
  }
  for (int round = 0; round < 3; ++round) {
    for (auto& c : slow) c->send_all("E");
    expect_answered_promptly("127.0.0.2", "slow headers");
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

// Many connections from one address that send nothing, a keep-alive
// connection left open, or a body that trickles in: each of them takes at
// most its address's share of the connections and a bounded time.
TEST_F(hardening, one_address_cannot_take_every_connection) {
  std::vector<std::unique_ptr<tcp_connection>> idle;
  for (int i = 0; i < 1100; ++i) idle.push_back(std::make_unique<tcp_connection>(http_));
  expect_answered_promptly("127.0.0.2", "1100 silent connections");
  std::vector<std::unique_ptr<tcp_connection>> bodies;
  for (int i = 0; i < 50; ++i) {
    bodies.push_back(std::make_unique<tcp_connection>(http_, "127.0.0.3"));
    bodies.back()->send_all("POST /check_status HTTP/1.1\r\n" + head() +
                            "Content-Type: application/x-www-form-urlencoded\r\n"
                            "Content-Length: 100000\r\n\r\nlocal_port=");
  }
  expect_answered_promptly("127.0.0.2", "50 slow bodies");
  // The slow bodies pass their deadline and are closed, although bytes keep
  // coming.
  auto start = std::chrono::steady_clock::now();
  bool all_closed = wait_until(
      [&] {
        size_t open = 0;
        for (auto& b : bodies) open += b->send_all("1") ? 1 : 0;
        return open == 0;
      },
      std::chrono::seconds(40));
  EXPECT_TRUE(all_closed);
  std::printf("slow bodies closed after %lld s\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count()));
}

// Heads trickled in a byte at a time from eight addresses fill every slot:
// each is cut at the deadline after its accept however its bytes keep coming
// (a byte a second, well within the idle timeout), and a
// client from another address is answered meanwhile (the full table makes
// room from the address holding the most).
TEST_F(hardening, trickled_heads_are_cut_and_a_full_table_still_answers) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  std::vector<std::unique_ptr<tcp_connection>> trickling;
  for (int a = 0; a < 8; ++a) {
    std::string source = "127.0.4." + std::to_string(a + 1);
    for (int i = 0; i < 128; ++i) {
      trickling.push_back(std::make_unique<tcp_connection>(http_, source.c_str()));
      trickling.back()->send_all("G");
    }
  }
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (auto& c : trickling) c->send_all("E");
  expect_answered_promptly("127.0.0.5", "1024 trickling heads");
  // Keep trickling: a byte every second does not keep a head alive.
  bool all_cut = false;
  // A cut shows on the second send after it; a sanitized server closes late.
  auto give_up = kDeadline + std::chrono::seconds(kSanitized ? 30 : 8);
  while (!all_cut && std::chrono::steady_clock::now() - start < give_up) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    size_t open = 0;
    for (auto& c : trickling) open += c->send_all("T") ? 1 : 0;
    all_cut = open == 0;
  }
  EXPECT_TRUE(all_cut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, kDeadline - std::chrono::seconds(1));
}

// How long the load below lasts: PORTFWD_SOAK_SECONDS (make soak sets a long
// one), 4 s by default.
std::chrono::seconds soak_length() {
  const char* text = std::getenv("PORTFWD_SOAK_SECONDS");
  int seconds = text ? std::atoi(text) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 4);
}

// 64 clients reading the three polled routes while one more creates, stops
// and deletes, for `length`.  Counts the answers; notes every unexpected one.
struct load_outcome {
  long answered = 0, failures = 0;
  std::vector<std::string> unexpected;
};
load_outcome run_load(int http, const std::vector<std::string>& ports,
                      std::chrono::seconds length) {
  std::atomic<long> answered{0}, failures{0};
  std::atomic<bool> stop{false};
  std::mutex unexpected_lock;
  load_outcome outcome;
  const char* paths[] = {"/list_forwardings", "/system_info", "/forwarding_traffic"};
  std::vector<std::thread> clients;
  for (int i = 0; i < 64; ++i) {
    clients.emplace_back([&, i] {
      int n = 0;
      while (!stop) {
        http_reply r = http_get(http, paths[(i + n++) % 3]);
        if (r.status == 200)
          answered++;
        else
          failures++;
      }
    });
  }
  std::thread changer([&] {
    std::regex expected("成功(创建 TCP |停止|删除)端口转发.*");
    int n = 0;
    while (!stop) {
      std::string p = ports[n++ % ports.size()];
      for (const char* path : {"/create_forwarding", "/stop_forwarding", "/delete_forwarding"}) {
        http_reply r = http_post(http, path,
                                 {{"local_port", p},
                                  {"remote_host", "127.0.0.1"},
                                  {"remote_port", "9"},
                                  {"protocol", "tcp"}});
        std::string message = r.status == 200 ? json::parse(r.body)["message"].get<std::string>()
                                              : "HTTP " + std::to_string(r.status);
        if (!std::regex_match(message, expected)) {
          std::lock_guard<std::mutex> lock(unexpected_lock);
          outcome.unexpected.push_back(path + (": " + message));
        }
      }
    }
  });
  std::this_thread::sleep_for(length);  // the load's length, not a wait for something
  stop = true;
  for (auto& t : clients) t.join();
  changer.join();
  outcome.answered = answered;
  outcome.failures = failures;
  return outcome;
}

// Threads, descriptors and memory come back after a load.  A first, short
// round takes what any load takes once and keeps (the C library's cached
// thread stacks and malloc arenas of the 64 client threads, which live in
// this same process); memory is measured across the second round.
TEST_F(hardening, load_is_answered_and_resources_come_back) {
  normal_request_answered();
  hand_to_reaper(spawn_child({"true"}, output_mode::discard));  // the reaper thread, up front
  wait_for_refreshes(std::chrono::milliseconds(0));             // the refresh pool's threads
  for (int i = 0; i < 3; ++i) ports_.push_back(free_port());
  std::vector<std::string> ports;
  for (int p : ports_) ports.push_back(std::to_string(p));
  long threads_before = status_field("Threads:");
  long fds_before = open_descriptors();
  auto settled = [&] {
    // Connection threads end with their connections, refreshes within seconds.
    EXPECT_TRUE(wait_until([&] { return status_field("Threads:") <= threads_before; },
                           std::chrono::seconds(10)))
        << status_field("Threads:") << " threads, were " << threads_before;
    EXPECT_TRUE(
        wait_until([&] { return open_descriptors() <= fds_before; }, std::chrono::seconds(10)))
        << open_descriptors() << " descriptors, were " << fds_before;
    EXPECT_TRUE(zombie_children(::getpid()).empty());
  };
  load_outcome warm_up = run_load(http_, ports, std::chrono::seconds(2));
  EXPECT_EQ(warm_up.failures, 0);
  settled();
  long rss_before = status_field("VmRSS:");
  std::chrono::seconds length = soak_length();
  load_outcome load = run_load(http_, ports, length);
  EXPECT_EQ(load.failures, 0);
  EXPECT_GT(load.answered, 25 * length.count());
  for (const load_outcome* o : {&warm_up, &load})
    EXPECT_TRUE(o->unexpected.empty()) << o->unexpected.size() << " e.g. " << o->unexpected.front();
  settled();
  long grew = status_field("VmRSS:") - rss_before;
  std::printf("load: resident memory grew %ld kB\n", grew);
  if (!kSanitized) {
    EXPECT_LT(grew, 8 * 1024) << "kB of resident memory grew";
  }
  std::printf("load: %ld requests answered in %lld s by 64 clients\n", load.answered,
              static_cast<long long>(length.count()));
}

}  // namespace
}  // namespace portfwd
