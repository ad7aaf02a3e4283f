// Timing connects to many backends at once: a name that answers late fails
// alone, and every other target is timed as if it were not there.
#include "sys/tcp_connect.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <thread>

#include "support/test_support.h"
#include "sys/name_lookup.h"

namespace portfwd {
namespace {

using namespace std::chrono_literals;

// "late.test" answers after 2 s, "soon.test" at once; both as 127.0.0.1.
lookup_result stand_in_resolver(const std::string& host) {
  if (host == "late.test") std::this_thread::sleep_for(2s);
  lookup_result r;
  if (host == "late.test" || host == "soon.test") {
    in_addr a{};
    ::inet_pton(AF_INET, "127.0.0.1", &a);
    r.address = a;
  } else {
    r.error = "无法解析主机名: stand-in knows only late.test and soon.test";
  }
  return r;
}

TEST(tcp_connect, a_late_name_fails_alone_and_the_others_connect_at_once) {
  set_name_resolver(stand_in_resolver);
  support::echo_server echo;
  std::string port = std::to_string(echo.port());
  std::vector<connect_target> targets = {{"late.test", port}, {"127.0.0.1", port},
                                         {"soon.test", port}, {"127.0.0.1", port},
                                         {"nowhere.test", port}, {"127.0.0.1", "0"}};
  auto t0 = std::chrono::steady_clock::now();
  std::vector<connect_result> results = connect_all(targets, 1000ms);
  auto took = std::chrono::steady_clock::now() - t0;
  set_name_resolver(resolve_with_system);
  ASSERT_EQ(results.size(), targets.size());
  EXPECT_EQ(results[0].error, "解析主机名超时");
  for (size_t i : {1u, 2u, 3u}) {
    ASSERT_TRUE(results[i].elapsed) << i << ": " << results[i].error;
    EXPECT_LT(*results[i].elapsed, 500ms) << i;
  }
  EXPECT_NE(results[4].error.find("无法解析主机名"), std::string::npos);
  EXPECT_EQ(results[5].error, "无效的端口");
  EXPECT_GE(took, 900ms) << "the late name is waited for until the deadline";
  EXPECT_LT(took, 1500ms);
}

}  // namespace
}  // namespace portfwd
