// The optional login, in-process: what needs a session, how one is made and
// ended, bearer tokens for scripts, the back-off after a wrong password and
// the bound on password checks.  (The
// login is process-wide, so these cases have a test program of their own.)
#include "control/auth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "state/config_file.h"
#include "support/server_fixture.h"
#include "support/test_support.h"

namespace portfwd {
namespace {

using namespace support;
using json = nlohmann::ordered_json;

class login_required : public server_fixture {
 protected:
  void SetUp() override {
    server_fixture::SetUp();
    write_file("password", hash_password("correct horse") + "\n");
    ASSERT_EQ(enable_login_from_file("password"), "");
  }
  http_reply request(const std::string& method, const std::string& path,
                     const std::string& extra = "", const std::string& body = "") {
    std::string head =
        method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra;
    if (!body.empty())
      head += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n";
    return http_raw(http_, head + "\r\n" + body, 15000, source_.c_str());
  }
  // Each test's requests come from an address of their own, so one test's
  // back-off never reaches the next when they share a process.
  static std::string next_source() {
    static int n = 0;
    return "127.0.3." + std::to_string(++n);
  }
  std::string source_ = next_source();
  moved_clock clock_;  // back-off windows pass only when a test moves the clock
  // Logs in; the Set-Cookie header of the answer.
  std::string log_in(const std::string& password) {
    return request("POST", "/login", "", "password=" + url_encode(password)).headers["set-cookie"];
  }
};

TEST_F(login_required, everything_but_the_login_page_needs_a_session) {
  http_reply api = request("GET", "/list_forwardings");
  EXPECT_EQ(api.status, 401);
  EXPECT_EQ(json::parse(api.body)["message"], "需要登录");
  EXPECT_EQ(api.headers["www-authenticate"], "Bearer realm=\"portfwd\"");
  EXPECT_EQ(request("POST", "/check_status", "", "local_port=1").status, 401);
  http_reply page = request("GET", "/");
  EXPECT_EQ(page.status, 303);
  EXPECT_EQ(page.headers["location"], "/login");
  http_reply login = request("GET", "/login");
  EXPECT_EQ(login.status, 200);
  EXPECT_NE(login.body.find("name=\"password\""), std::string::npos);
  EXPECT_NE(login.body.find("登录"), std::string::npos);
}

TEST_F(login_required, a_session_opens_everything_until_logout) {
  std::string cookie = log_in("correct horse");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      cookie, m, std::regex("portfwd_session=([0-9a-f]{64}); HttpOnly; SameSite=Strict; Path=/")))
      << cookie;
  std::string header = "Cookie: other=1; portfwd_session=" + m[1].str() + "\r\n";
  EXPECT_EQ(request("GET", "/list_forwardings", header).status, 200);
  http_reply page = request("GET", "/", header);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("action=\"/logout\""), std::string::npos);
  http_reply out = request("POST", "/logout", header);
  EXPECT_EQ(out.status, 303);
  EXPECT_NE(out.headers["set-cookie"].find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(request("GET", "/list_forwardings", header).status, 401);
  EXPECT_EQ(request("GET", "/list_forwardings",
                    "Cookie: portfwd_session=" + std::string(64, 'a') + "\r\n")
                .status,
            401);
}

TEST_F(login_required, scripts_use_the_password_as_a_bearer_token) {
  EXPECT_EQ(request("GET", "/list_forwardings", "Authorization: Bearer correct horse\r\n").status,
            200);
  EXPECT_EQ(request("GET", "/list_forwardings", "Authorization: Bearer correct horse\r\n").status,
            200);
  EXPECT_EQ(request("GET", "/list_forwardings", "Authorization: Bearer wrong\r\n").status, 401);
}

TEST_F(login_required, a_wrong_password_backs_its_address_off_at_once) {
  capture_stdout();
  http_reply wrong = request("POST", "/login", "", "password=guess");
  // The wrong password cost one Argon2id check, whose time depends on the
  // machine's load; the refusals after it cost none and must not wait out
  // the window (1 s, which the moved clock never passes on its own).
  auto started = std::chrono::steady_clock::now();
  http_reply again = request("POST", "/login", "", "password=correct%20horse");
  http_reply bearer =
      request("GET", "/list_forwardings", "Authorization: Bearer correct horse\r\n");
  auto took = std::chrono::steady_clock::now() - started;
  std::string out = captured_stdout();
  EXPECT_EQ(wrong.status, 401);
  EXPECT_NE(wrong.body.find("密码错误"), std::string::npos);
  EXPECT_TRUE(wrong.headers["set-cookie"].empty());
  // Inside the window even the right password is refused, without a check.
  EXPECT_EQ(again.status, 429);
  EXPECT_EQ(again.headers["retry-after"], "1");
  EXPECT_TRUE(again.headers["set-cookie"].empty());
  EXPECT_EQ(bearer.status, 429);
  EXPECT_EQ(bearer.headers["retry-after"], "1");
  EXPECT_LT(took, std::chrono::seconds(1)) << "nobody sleeps out the window";
  EXPECT_NE(out.find("登录失败: " + source_ + "，第 1 次\n"), std::string::npos) << out;
  // After the window the right password works and clears the record; the
  // next failure starts at one second again.
  clock_.advance(std::chrono::milliseconds(1100));
  EXPECT_FALSE(log_in("correct horse").empty());
  EXPECT_EQ(request("POST", "/login", "", "password=guess").status, 401);
  EXPECT_EQ(request("POST", "/login", "", "password=guess").headers["retry-after"], "1");
}

TEST_F(login_required, the_window_doubles_and_the_console_line_comes_once_a_minute) {
  capture_stdout();
  EXPECT_EQ(request("GET", "/list_forwardings", "Authorization: Bearer one\r\n").status, 401);
  clock_.advance(std::chrono::milliseconds(1100));
  EXPECT_EQ(request("GET", "/list_forwardings", "Authorization: Bearer two\r\n").status, 401);
  http_reply third = request("GET", "/list_forwardings", "Authorization: Bearer three\r\n");
  std::string out = captured_stdout();
  EXPECT_EQ(third.status, 429);
  EXPECT_EQ(third.headers["retry-after"], "2");
  EXPECT_EQ(std::regex_search(out, std::regex("第 2 次")), false) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("第 1 次"))) << out;
}

TEST_F(login_required, a_session_keeps_working_while_its_address_backs_off) {
  std::string cookie = log_in("correct horse");
  std::string id = cookie.substr(cookie.find('=') + 1, 64);
  EXPECT_EQ(request("GET", "/list_forwardings", "Authorization: Bearer wrong\r\n").status, 401);
  EXPECT_EQ(request("GET", "/list_forwardings", "Authorization: Bearer wrong\r\n").status, 429);
  EXPECT_EQ(request("GET", "/list_forwardings", "Cookie: portfwd_session=" + id + "\r\n").status,
            200);
}

TEST_F(login_required, the_bearer_scheme_is_read_in_any_case) {
  for (const char* scheme : {"Bearer", "bearer", "BEARER", "bEaReR"})
    EXPECT_EQ(request("GET", "/list_forwardings",
                      std::string("Authorization: ") + scheme + " correct horse\r\n")
                  .status,
              200)
        << scheme;
}

// A flood of wrong passwords, each from an address never seen before (so
// none is backed off): right passwords from fresh addresses still get in,
// nine in ten at least and each within 5 s, waiting their turn behind the
// few checks in front of them.
TEST_F(login_required, right_passwords_get_through_a_flood_from_fresh_addresses) {
  std::atomic<bool> stop{false};
  std::atomic<int> next_source{0}, other{0};
  std::vector<std::thread> attackers;
  for (int a = 0; a < 6; ++a)
    attackers.emplace_back([&] {
      while (!stop) {
        int n = next_source++;
        std::string source =
            "127.1." + std::to_string(n / 250 % 250 + 1) + "." + std::to_string(n % 250 + 1);
        http_reply r = http_raw(http_,
                                "GET /list_forwardings HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Connection: close\r\nAuthorization: Bearer guess\r\n\r\n",
                                5000, source.c_str());
        if (r.status != 401 && r.status != 503) ++other;
      }
    });
  ASSERT_TRUE(wait_until([&] { return next_source.load() >= 30; }, std::chrono::seconds(20)));
  int in_time = 0;
  for (int i = 0; i < 15; ++i) {
    std::string source = "127.2.0." + std::to_string(i + 1);
    auto t0 = std::chrono::steady_clock::now();
    http_reply r = http_raw(http_,
                            "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                            "Content-Type: application/x-www-form-urlencoded\r\n"
                            "Content-Length: 22\r\n\r\npassword=correct+horse",
                            8000, source.c_str());
    if (r.status == 303 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5))
      ++in_time;
  }
  stop = true;
  for (auto& t : attackers) t.join();
  EXPECT_GE(in_time, 14) << "of 15";
  EXPECT_EQ(other.load(), 0);
}

TEST(trusted_proxy, its_forwarded_client_is_the_address_and_others_cannot_claim_one) {
  scratch_dir dir;
  working_dir cwd(dir.path());
  moved_clock clock;  // a slow password check must not outlast the window
  write_file("password", hash_password("correct horse") + "\n");
  ASSERT_EQ(enable_login_from_file("password"), "");
  server_settings settings;
  settings.trusted_proxies = {"127.0.0.1"};
  server_start started = start_http_server(control_routes(), "127.0.0.1", 0, settings);
  ASSERT_TRUE(started.server) << started.failure;
  int port = server_port(*started.server);
  auto bearer = [&](const char* source, const std::string& forwarded, const std::string& token) {
    return http_raw(port,
                    "GET /list_forwardings HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                    "X-Forwarded-For: " +
                        forwarded + "\r\nAuthorization: Bearer " + token + "\r\n\r\n",
                    5000, source)
        .status;
  };
  // Through the proxy: each forwarded client backs off alone.
  EXPECT_EQ(bearer("127.0.0.1", "192.0.2.7, 10.0.0.1", "wrong"), 401);
  EXPECT_EQ(bearer("127.0.0.1", "192.0.2.9, 10.0.0.2", "correct horse"), 200);
  EXPECT_EQ(bearer("127.0.0.1", "10.0.0.1", "guess"), 429);
  // From any other peer the header is ignored: the peer itself backs off.
  EXPECT_EQ(bearer("127.0.0.3", "10.0.0.9", "wrong2"), 401);
  EXPECT_EQ(bearer("127.0.0.3", "10.0.0.8", "wrong3"), 429);
}

// Listening on every IPv6 and IPv4 address, an IPv4 proxy's connections come
// as "::ffff:127.0.0.5": it is still the proxy named 127.0.0.5, and each of
// its clients backs off alone.
TEST(trusted_proxy, an_ipv4_proxy_is_known_on_an_ipv6_socket) {
  scratch_dir dir;
  working_dir cwd(dir.path());
  moved_clock clock;  // a slow password check must not outlast the window
  write_file("password", hash_password("correct horse") + "\n");
  ASSERT_EQ(enable_login_from_file("password"), "");
  server_settings settings;
  settings.trusted_proxies = {"127.0.0.5"};
  server_start started = start_http_server(control_routes(), "::", 0, settings);
  if (!started.server) GTEST_SKIP() << "no IPv6 here: " << started.failure;
  int port = server_port(*started.server);
  auto bearer = [&](const std::string& forwarded) {
    return http_raw(port,
                    "GET /list_forwardings HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                    "X-Forwarded-For: " +
                        forwarded + "\r\nAuthorization: Bearer wrong\r\n\r\n",
                    5000, "127.0.0.5")
        .status;
  };
  EXPECT_EQ(bearer("10.9.0.1"), 401);
  EXPECT_EQ(bearer("10.9.0.2"), 401) << "another client of the proxy, not the proxy backing off";
  EXPECT_EQ(bearer("10.9.0.1"), 429);
}

TEST(password_file, only_a_small_regular_file_with_a_verifiable_argon2id_hash) {
  scratch_dir dir;
  std::string good = hash_password("x");
  EXPECT_EQ(good.rfind("$argon2id$", 0), 0u);
  write_file(dir.file("plain"), "correct horse\n");
  write_file(dir.file("truncated"), good.substr(0, good.size() - 10) + "\n");
  write_file(dir.file("altered"),
             good.substr(0, good.find("$m=")) + "$m=abc" + good.substr(good.find(",t=")) + "\n");
  write_file(dir.file("big"), good + "\n" + std::string(5000, '#'));
  ::mkfifo(dir.file("fifo").c_str(), 0600);
  for (const char* name : {"plain", "missing", "truncated", "altered", "big", "fifo"})
    EXPECT_NE(enable_login_from_file(dir.file(name)), "") << name;
  write_file(dir.file("shared"), good + "\n");
  ::chmod(dir.file("shared").c_str(), 0644);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(enable_login_from_file(dir.file("shared")), "");
  std::string warned = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(warned.find("可被其他用户读取"), std::string::npos) << warned;
  write_file(dir.file("private"), good + "\n");
  ::chmod(dir.file("private").c_str(), 0600);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(enable_login_from_file(dir.file("private")), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Scoped tokens beside the password: "prom" may read, "deploy" may change.
class scoped_tokens : public login_required {
 protected:
  void SetUp() override {
    login_required::SetUp();
    write_file("tokens", "# name scope hash\n\nprom read " + hash_password("r3ad-only") +
                             "\n  deploy\tadmin " + hash_password("dep1oy") + "\n");
    ::chmod("tokens", 0600);
    ASSERT_EQ(enable_tokens_from_file("tokens"), "");
  }
  int with_bearer(const std::string& method, const std::string& path, const std::string& token,
                  const std::string& body = "") {
    return request(method, path, token.empty() ? "" : "Authorization: Bearer " + token + "\r\n",
                   body)
        .status;
  }
};

// Every route of the program against each credential: a read token gets the
// GET routes and no change; an admin token and the password get everything;
// nothing gets nothing.  Changes are asked without their fields, so each is
// refused by its handler (200 with an error reply) once it is let in.
TEST_F(scoped_tokens, each_scope_over_every_route) {
  size_t routes = 0;
  for (const route& r : control_routes()) {
    if (r.path == "/login" || r.path == "/logout" || r.path.rfind("/static/", 0) == 0) continue;
    ++routes;
    SCOPED_TRACE(r.method + " " + r.path);
    bool reads = r.method == "GET";
    int none = with_bearer(r.method, r.path, "");
    EXPECT_TRUE(none == 401 || (r.path == "/" && none == 303)) << none;
    int read = with_bearer(r.method, r.path, "r3ad-only");
    if (reads)
      EXPECT_NE(read / 100, 4) << read;
    else
      EXPECT_EQ(read, 403);
    for (const char* admin : {"dep1oy", "deploy:dep1oy", "correct horse"}) {
      int status = with_bearer(r.method, r.path, admin);
      EXPECT_NE(status, 401) << admin;
      EXPECT_NE(status, 403) << admin;
    }
    EXPECT_EQ(with_bearer(r.method, r.path, "prom:r3ad-only") == 403, !reads);
  }
  EXPECT_GE(routes, 15u);
}

TEST_F(scoped_tokens, a_read_token_is_told_why_and_reloads_nothing) {
  http_reply refused = request("POST", "/stop_forwarding", "Authorization: Bearer r3ad-only\r\n",
                               "local_port=1");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(json::parse(refused.body)["message"], "令牌 prom 只能读取，不能修改");
  EXPECT_NE(refused.headers["www-authenticate"].find("insufficient_scope"), std::string::npos);
  // The page for a read token is the table as it stands: the reload that
  // would restart every relay is an admin's.
  {
    mutex_lock lock(table_lock);
    flush_owed_save();  // nothing owed that the reload would write over the file first
  }
  write_file("config.json", "{broken");
  EXPECT_EQ(with_bearer("GET", "/", "r3ad-only"), 200);
  EXPECT_FALSE(last_load_failure().has_value());
  EXPECT_EQ(with_bearer("GET", "/", "dep1oy"), 200);
  EXPECT_TRUE(last_load_failure().has_value());
}

TEST_F(scoped_tokens, wrong_tokens_back_off_like_passwords_and_names_are_kept) {
  EXPECT_EQ(with_bearer("GET", "/metrics", "prom:wrong"), 401);
  EXPECT_EQ(with_bearer("GET", "/metrics", "r3ad-only"), 429) << "inside the window";
  clock_.advance(std::chrono::milliseconds(1100));
  EXPECT_EQ(with_bearer("GET", "/metrics", "r3ad-only"), 200);
  // The change history names the token that made a change.
  EXPECT_EQ(with_bearer("POST", "/delete_forwarding", "deploy:dep1oy", "local_port=1"), 200);
  json last = json::parse(request("GET", "/changes", "Authorization: Bearer dep1oy\r\n").body);
  ASSERT_FALSE(last["changes"].empty());
  EXPECT_EQ(last["changes"][0]["actor"], "deploy");
  EXPECT_EQ(last["changes"][0]["client"], source_);
  // The login form takes the password or an admin token, never a read one.
  EXPECT_TRUE(log_in("r3ad-only").empty());
  clock_.advance(std::chrono::milliseconds(2100));
  EXPECT_FALSE(log_in("dep1oy").empty());
}

TEST(token_file, every_line_is_checked_and_nothing_is_half_taken) {
  scratch_dir dir;
  std::string h = hash_password("x");
  struct {
    const char* name;
    std::string text;
    std::string failure;  // a part of it
  } cases[] = {
      {"two_words", "prom read\n", "第 1 行: 应为「名称 范围 哈希」三项"},
      {"scope", "prom write " + h + "\n", "范围须为 read 或 admin"},
      {"name", "p/rom read " + h + "\n", "名称只能含字母"},
      {"long_name", std::string(65, 'a') + " read " + h + "\n", "最多 64 个字符"},
      {"twice", "a read " + h + "\n# x\na admin " + h + "\n", "第 3 行: 名称 a 重复"},
      {"plain", "a read correct-horse\n", "不是 portfwd --hash-password 生成的 Argon2id 哈希"},
      {"truncated", "a read " + h.substr(0, h.size() - 8) + "\n", "Argon2id"},
      {"empty", "# only a comment\n\n", "中没有令牌"},
  };
  for (const auto& c : cases) {
    write_file(dir.file(c.name), c.text);
    std::string failure = enable_tokens_from_file(dir.file(c.name));
    EXPECT_NE(failure.find(c.failure), std::string::npos) << c.name << ": " << failure;
  }
  EXPECT_NE(enable_tokens_from_file(dir.file("missing")), "");
  write_file(dir.file("big"), "a read " + h + "\n" + std::string(70000, '#'));
  EXPECT_NE(enable_tokens_from_file(dir.file("big")), "");
  write_file(dir.file("good"), "a read " + h + "\nb admin " + h + "\n");
  ::chmod(dir.file("good").c_str(), 0644);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(enable_tokens_from_file(dir.file("good")), "");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("令牌文件"), std::string::npos);
}

}  // namespace
}  // namespace portfwd
