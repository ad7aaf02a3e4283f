// The optional login, in-process: what needs a session, how one is made and
// ended, bearer tokens for scripts, and the cost of a wrong password.  (The
// login is process-wide, so these cases have a test program of their own.)
#include "control/auth.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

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
    return http_raw(http_, head + "\r\n" + body);
  }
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

TEST_F(login_required, each_wrong_password_costs_a_second_and_is_counted) {
  capture_stdout();
  auto started = std::chrono::steady_clock::now();
  http_reply wrong = request("POST", "/login", "", "password=guess");
  http_reply again = request("POST", "/login", "", "password=guess2");
  auto took = std::chrono::steady_clock::now() - started;
  std::string out = captured_stdout();
  EXPECT_EQ(wrong.status, 401);
  EXPECT_NE(wrong.body.find("密码错误"), std::string::npos);
  EXPECT_TRUE(wrong.headers["set-cookie"].empty());
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m,
                                std::regex("登录失败: 127\\.0\\.0\\.1，第 ([0-9]+) 次\n"
                                           "登录失败: 127\\.0\\.0\\.1，第 ([0-9]+) 次")))
      << out;
  EXPECT_EQ(std::stoi(m[2]), std::stoi(m[1]) + 1);
  // The right password still works, and resets the count.
  EXPECT_FALSE(log_in("correct horse").empty());
}

TEST(password_file, only_an_argon2id_hash_is_accepted) {
  scratch_dir dir;
  write_file(dir.file("plain"), "correct horse\n");
  EXPECT_NE(enable_login_from_file(dir.file("plain")), "");
  EXPECT_NE(enable_login_from_file(dir.file("missing")), "");
  EXPECT_EQ(hash_password("x").rfind("$argon2id$", 0), 0u);
}

}  // namespace
}  // namespace portfwd
