// The traffic history's arithmetic: the days of a forwarding add up to the
// growth of its totals through new forwardings, drops, moves, restarts and
// clocks that jump; and it is never written over while config.json could
// not be read.
#include "service/traffic_history.h"

#include <gtest/gtest.h>

#include "state/config_file.h"
#include "support/test_support.h"
#include "sys/clock.h"

namespace portfwd {
namespace {

using namespace support;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

// The history is the process's one history: each case works on ports of its
// own.
class history : public ::testing::Test {
 protected:
  void TearDown() override {
    mutex_lock lock(table_lock);
    running_socats.clear();
  }
  // A stopped forwarding with these totals (no relay is read for it).
  void totals(const std::string& port, std::uint64_t in, std::uint64_t out) {
    mutex_lock lock(table_lock);
    forwarding_info info;
    info.protocol = "tcp";
    info.remote_host = "10.0.0.1";
    info.remote_port = "80";
    info.status = "stopped";
    info.latency = "N/A";
    if (forwarding_info* now = running_socats.find(port)) info = *now;
    info.traffic_in_total = in;
    info.traffic_out_total = out;
    running_socats.assign(port, info);
  }
  void forget(const std::string& port) {
    mutex_lock lock(table_lock);
    running_socats.erase(port);
  }
  // A sample `minutes` after the first, on both clocks.
  void sample(int minutes) {
    sample_traffic_history({wall_ + std::chrono::minutes(minutes),
                            steady_ + std::chrono::minutes(minutes)});
  }
  json days(const std::string& port) { return service::traffic_history_of(port)["days"]; }
  std::uint64_t day_in(const std::string& port) {
    std::uint64_t sum = 0;
    for (const auto& d : days(port)) sum += d["in"].get<std::uint64_t>();
    return sum;
  }

  scratch_dir dir_;
  working_dir cwd_{dir_.path()};
  // Noon UTC, so a few minutes either way stay on one day.
  std::chrono::system_clock::time_point wall_ =
      std::chrono::system_clock::from_time_t(::time(nullptr) / 86400 * 86400 + 43200);
  std::chrono::steady_clock::time_point steady_ = std::chrono::steady_clock::now();
};

// Made anew, its first minute counts; a drop (older totals put back) is no
// growth, and counting goes on from the lower figure; an update that moves
// it takes its days along.
TEST_F(history, days_add_up_to_the_growth_of_the_totals) {
  totals("8080", 0, 0);
  note_forwarding_created("8080");
  totals("8080", 3000000, 3000000);
  sample(0);
  EXPECT_EQ(day_in("8080"), 3000000u) << "the first minute of a new forwarding";
  totals("8080", 1000400000, 1000400000);
  sample(1);
  totals("8080", 400000, 400000);  // a reload put older totals back
  sample(2);
  json rates = service::traffic_history_of("8080")["minutes"];
  ASSERT_EQ(rates.size(), 2u);
  EXPECT_EQ(rates[1].get<double>(), 0.0) << "a drop is no rate";
  totals("8080", 800000, 800000);
  sample(3);
  EXPECT_EQ(day_in("8080"), 1000400000u + 400000u);
  forget("8080");
  totals("9090", 800000, 800000);
  note_forwarding_moved("8080", "9090");
  totals("9090", 900000, 900000);
  sample(4);
  EXPECT_EQ(day_in("9090"), 1000400000u + 500000u) << "the days moved with it";
  EXPECT_TRUE(days("8080").empty());
}

// What was counted is in the file, so a restart goes on from there rather
// than counting the whole total again, or not at all.
TEST_F(history, a_restart_goes_on_counting_from_the_file) {
  totals("8181", 0, 0);
  note_forwarding_created("8181");
  totals("8181", 5000, 5000);
  sample(0);
  {
    mutex_lock lock(table_lock);
    finish_traffic_history({wall_ + 1min, steady_ + 1min});
  }
  json file = json::parse(read_file(HISTORY_FILE));
  EXPECT_EQ(file["counted"]["8181"][0], 5000);
  EXPECT_EQ(file["days"]["8181"][0][1], 5000);
}

// The clock moves back across midnight: each day is listed once, in date
// order; rates follow the monotonic clock whatever the wall clock does; a
// day older than 90 days goes.
TEST_F(history, clock_jumps_never_list_a_day_twice) {
  auto midnight = std::chrono::system_clock::from_time_t(::time(nullptr) / 86400 * 86400);
  totals("8282", 0, 0);
  note_forwarding_created("8282");
  totals("8282", 100, 100);
  sample_traffic_history({midnight + 5min, steady_});
  totals("8282", 200, 200);
  sample_traffic_history({midnight - 1min, steady_ + 1min});  // back across midnight
  totals("8282", 2400100, 2400100);
  sample_traffic_history({midnight + 6min, steady_ + 2min});
  json d = days("8282");
  ASSERT_EQ(d.size(), 2u) << d.dump();
  EXPECT_LT(d[0]["day"].get<std::string>(), d[1]["day"].get<std::string>());
  json rates = service::traffic_history_of("8282")["minutes"];
  ASSERT_EQ(rates.size(), 2u);
  EXPECT_NEAR(rates[1].get<double>(), 2.0 * 2399900 / 60, 2.0 * 2399900 / 60 * 0.01);
  // An old day in the file stays out.
  write_file(HISTORY_FILE,
             "{\"version\": 2, \"days\": {\"7070\": [[\"" +
                 utc_text(::time(nullptr) - 200 * 86400, "%Y-%m-%d") + "\", 1, 1], [\"" +
                 utc_text(::time(nullptr) - 3 * 86400, "%Y-%m-%d") + "\", 2, 2]]}}");
  load_traffic_history();
  ASSERT_EQ(days("7070").size(), 1u);
  EXPECT_EQ(days("7070")[0]["in"], 2);
}

// A sample that grew no total writes no config.json: none is made where
// there was none, and a file edited by hand stays as it was.
TEST_F(history, a_sample_that_grew_nothing_saves_nothing) {
  sample(0);
  EXPECT_FALSE(file_exists(CONFIG_FILE));
  totals("8484", 10, 10);
  std::string edited = R"({"forwardings": [{"protocol": "tcp", "local_port": 8484,)"
                       R"( "remote_host": "edited.example", "remote_port": 80, "status": "stopped"}]})";
  write_file(CONFIG_FILE, edited);
  sample(1);
  sample(2);
  EXPECT_EQ(read_file(CONFIG_FILE), edited);
}

// While config.json could not be read the table is not what the history is
// about: the history is neither trimmed to it nor written over.
TEST_F(history, an_unreadable_config_never_empties_the_history) {
  std::string before = R"({"version": 2, "days": {"8383": [[")" +
                       utc_text(::time(nullptr), "%Y-%m-%d") + R"(", 7, 7]]}, "counted": {}})";
  write_file(HISTORY_FILE, before);
  load_traffic_history();
  {
    mutex_lock lock(table_lock);
    note_config_load(true, std::string("加载配置失败: garbage"));
  }
  sample(0);
  sample(2);
  EXPECT_EQ(read_file(HISTORY_FILE), before);
  EXPECT_EQ(day_in("8383"), 7u);
}

}  // namespace
}  // namespace portfwd
