// Traffic accounting: the byte formatting and the accounting rules, against a
// /proc-like fixture tree whose counters the tests script, and one reading
// of real processes whose children come and go while it is read.
#include "monitor/traffic.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "relay/relay_baseline.h"
#include "state/config_file.h"
#include "support/test_support.h"
#include "sys/process_table.h"

namespace portfwd {
namespace {

using support::read_file;
using support::scratch_dir;
using support::working_dir;
using support::write_file;

TEST(format_bytes, table) {
  struct {
    std::uint64_t n;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {1048575, "1024.00 KB"},  // rounds up, still KB
      {1048576, "1.00 MB"},
      {1073741824, "1.00 GB"},
      {5ULL << 40, "5120.00 GB"},            // nothing above GB
      {1029, "1.00 KB"},                     // 1.0048828125
      {1039, "1.01 KB"},                     // 1.0146484375
      {3 * 1024 + 1024 / 8 * 1, "3.12 KB"},  // 3.125: tie, to even
      {3 * 1024 + 3 * 128, "3.38 KB"},       // 3.375: tie, to even
  };
  for (const auto& c : cases) EXPECT_EQ(format_bytes(c.n), c.text) << c.n;
}

// Each test holds table_lock as the server's readers do: the owed-save timer,
// once one test started it, takes the lock to write the table.
class accounting : public ::testing::Test {
 protected:
  void SetUp() override {
    table_lock.lock();
    set_proc_root(proc_.path());
    running_socats.clear();
  }
  void TearDown() override {
    if (!holding_) table_lock.lock();
    set_proc_root("/proc");
    running_socats.clear();
    table_lock.unlock();
  }
  // For a test that takes the lock itself, as the server's threads do.
  void let_go_of_the_table() {
    table_lock.unlock();
    holding_ = false;
  }

  // A started relay (its parent is no relay) with its children's pids.
  void relay(int pid, const std::string& port, std::uint64_t in, std::uint64_t out,
             std::vector<int> children = {}, std::uint64_t start = 0) {
    process(pid, {"socat", "TCP4-LISTEN:" + port + ",reuseaddr,fork", "TCP4:h:1"}, in, out, 1,
            start ? start : static_cast<std::uint64_t>(pid));
    std::string kids;
    for (int c : children) kids += std::to_string(c) + " ";
    std::filesystem::create_directories(dir(pid) + "/task/" + std::to_string(pid));
    write_file(dir(pid) + "/task/" + std::to_string(pid) + "/children", kids);
  }
  void process(int pid, const std::vector<std::string>& argv, std::uint64_t in, std::uint64_t out,
               int parent = 1, std::uint64_t start = 0) {
    std::filesystem::create_directories(dir(pid));
    std::string stat = std::to_string(pid) + " (socat) S " + std::to_string(parent);
    for (int field = 5; field <= 21; ++field) stat += " 0";
    stat += " " + std::to_string(start ? start : static_cast<std::uint64_t>(pid)) + " 0 0\n";
    write_file(dir(pid) + "/stat", stat);
    std::string raw;
    for (const auto& a : argv) raw += a + '\0';
    write_file(dir(pid) + "/cmdline", raw);
    write_file(dir(pid) + "/io", "rchar: " + std::to_string(in) + "\nwchar: " +
                                     std::to_string(out) + "\nsyscr: 1\nread_bytes: 0\n");
  }
  void vanish(int pid) { std::filesystem::remove_all(dir(pid)); }
  std::string dir(int pid) { return proc_.path() + "/" + std::to_string(pid); }

  forwarding_info& add(const std::string& port, const std::string& status, std::uint64_t in = 0,
                       std::uint64_t out = 0) {
    forwarding_info info;
    info.protocol = "tcp";
    info.remote_host = "h";
    info.remote_port = "1";
    info.status = status;
    info.latency = "N/A";
    info.traffic_in_total = in;
    info.traffic_out_total = out;
    running_socats.assign(port, info);
    return *running_socats.find(port);
  }

  bool holding_ = true;
  scratch_dir proc_;
  scratch_dir work_;
  working_dir cwd_{work_.path()};
};

TEST_F(accounting, readings_accumulate_with_the_clamp) {
  forwarding_info& f = add("8080", "running", 100, 200);  // restored totals
  relay(50, "8080", 1000, 2000);
  auto data = get_forwarding_traffic();
  EXPECT_EQ(f.traffic_in_total, 1100u);  // first reading added whole
  EXPECT_EQ(f.traffic_out_total, 2200u);
  EXPECT_EQ(data["8080"]["traffic_in_total"], "1.07 KB");
  relay(50, "8080", 1500, 2100);
  get_forwarding_traffic();
  EXPECT_EQ(f.traffic_in_total, 1600u);  // later reading adds the difference
  EXPECT_EQ(f.traffic_out_total, 2300u);
  relay(50, "8080", 10, 20);  // a new relay with lower counters adds nothing
  get_forwarding_traffic();
  EXPECT_EQ(f.traffic_in_total, 1600u);
  EXPECT_EQ(*f.last_traffic_in, 10u);
  relay(50, "8080", 30, 20);
  get_forwarding_traffic();
  EXPECT_EQ(f.traffic_in_total, 1620u);
}

TEST_F(accounting, a_reading_includes_the_connection_processes) {
  forwarding_info& f = add("9000", "running");
  relay(60, "9000", 14000, 10, {61, 62});
  process(61, {"socat", "TCP4-LISTEN:9000,reuseaddr,fork", "TCP4:h:1"}, 500, 500, 60);
  process(62, {}, 30, 40, 60);  // ended but not yet reaped
  get_forwarding_traffic();
  EXPECT_EQ(f.traffic_in_total, 14530u);
  EXPECT_EQ(f.traffic_out_total, 550u);
}

TEST_F(accounting, a_relay_counts_from_its_startup_baseline) {
  forwarding_info& f = add("7000", "running");
  relay(40, "7000", 13964, 0, {41});
  record_relay_baseline(40);
  process(41, {"socat", "TCP4-LISTEN:7000,reuseaddr,fork", "TCP4:h:1"}, 0, 0, 40);
  get_forwarding_traffic();
  EXPECT_EQ(f.traffic_in_total, 0u);
  relay(40, "7000", 13964, 0, {41});
  process(41, {"socat", "TCP4-LISTEN:7000,reuseaddr,fork", "TCP4:h:1"}, 12, 12, 40);
  get_forwarding_traffic();
  EXPECT_EQ(f.traffic_in_total, 12u);
  EXPECT_EQ(f.traffic_out_total, 12u);
  EXPECT_TRUE(relay_baseline(40));
  std::filesystem::remove(dir(40) + "/io");  // gone between the scan and the reading
  get_forwarding_traffic();
  EXPECT_FALSE(relay_baseline(40));
}

TEST_F(accounting, the_started_relay_is_told_by_its_parent_not_by_its_pid) {
  const std::vector<std::string> argv{"socat", "TCP4-LISTEN:9100,reuseaddr,fork", "TCP4:h:1"};
  // After a PID wrap the connection process has the lower pid: it is read as
  // part of its relay, never alone and then again.
  add("9100", "running");
  relay(500, "9100", 1000, 1000, {20});
  process(20, argv, 2000, 2000, 500);
  // A connection process left by an earlier relay (reparented, started
  // before the current relay) is not the current relay.
  add("9200", "running");
  const std::vector<std::string> argv2{"socat", "TCP4-LISTEN:9200,reuseaddr,fork", "TCP4:h:1"};
  process(30, argv2, 7000, 7000, 1, 5);
  relay(600, "9200", 10, 20, {}, 9);
  get_forwarding_traffic();
  const forwarding_info& wrapped = *running_socats.find("9100");
  const forwarding_info& restarted = *running_socats.find("9200");
  EXPECT_EQ(wrapped.traffic_in_total, 3000u);
  EXPECT_EQ(wrapped.traffic_out_total, 3000u);
  EXPECT_EQ(restarted.traffic_in_total, 10u);
  EXPECT_EQ(restarted.traffic_out_total, 20u);
}

TEST_F(accounting, stopped_and_vanished_forwardings) {
  add("1", "stopped");
  add("2", "stopped", 1536, 1048576);
  add("3", "running", 5, 5);  // no relay at all: no member
  add("4", "running", 7, 7);
  process(70, {"socat", "TCP4-LISTEN:4,fork"}, 1, 1);  // matches, then vanishes
  relay(71, "4", 100, 100);
  vanish(70);
  auto data = get_forwarding_traffic();
  EXPECT_EQ(data["1"]["traffic_in_total"], "0 B");
  EXPECT_EQ(data["1"]["traffic_out_total"], "0 B");
  EXPECT_EQ(data["2"]["traffic_in_total"], "1.50 KB");
  EXPECT_EQ(data["2"]["traffic_out_total"], "1.00 MB");
  EXPECT_FALSE(data.contains("3"));
  EXPECT_EQ(data["4"]["traffic_in_total"], "107 B");  // the next match was read
  EXPECT_EQ(std::vector<std::string>({"1", "2", "4"}), [&] {
    std::vector<std::string> keys;
    for (auto& [k, v] : data.items()) keys.push_back(k);
    return keys;
  }());
}

TEST_F(accounting, totals_are_saved_at_most_every_five_seconds_and_without_last_readings) {
  auto data = get_forwarding_traffic();
  flush_owed_save();  // whichever of the two saved, the file is there now
  EXPECT_TRUE(data.empty());
  EXPECT_EQ(read_file("config.json"), "{\n    \"forwardings\": []\n}");
  add("5", "running");
  relay(80, "5", 3, 4);
  // Within 5 s of the last traffic save: the new totals are owed, not written.
  data = get_forwarding_traffic();
  EXPECT_EQ(data["5"]["traffic_in_total"], "3 B");
  EXPECT_EQ(read_file("config.json"), "{\n    \"forwardings\": []\n}");
  flush_owed_save();  // the shutdown's flush
  std::string doc = read_file("config.json");
  EXPECT_NE(doc.find("\"traffic_in_total\": 3"), std::string::npos);
  EXPECT_EQ(doc.find("last_traffic"), std::string::npos);
}

// Totals read within 5 s of the last save are owed, and the owed save is made
// when its 5 s are up, with nobody asking again.
TEST_F(accounting, an_owed_save_is_made_within_five_seconds) {
  let_go_of_the_table();
  start_owed_save_timer();
  {
    mutex_lock lock(table_lock);
    get_forwarding_traffic();
    flush_owed_save();
  }
  relay(70, "7", 11, 12);
  {
    mutex_lock lock(table_lock);
    add("7", "running");
    get_forwarding_traffic();
    EXPECT_TRUE(owed_save_due());
  }
  EXPECT_TRUE(support::wait_until(
      [] { return read_file("config.json").find("\"traffic_in_total\": 11") != std::string::npos; },
      std::chrono::seconds(7)));
  EXPECT_FALSE(owed_save_due());
}

TEST_F(accounting, a_failed_save_reaches_the_caller_after_the_totals_changed) {
  add("6", "running");
  add("x6", "stopped");
  relay(90, "6", 9, 9);
  EXPECT_THROW(
      {
        get_forwarding_traffic();
        flush_owed_save();  // when the traffic save itself was owed
      },
      port_conversion_error);
  EXPECT_EQ(running_socats.find("6")->traffic_in_total, 9u);
}

// A relay whose connection processes each write 64 KiB and are reaped at
// once, read in a tight loop: a reading never goes back (which the clamp
// would turn into counting a child twice) and ends at exactly what was moved.
// Up to 1500 children, fewer when 20 s are not enough for them (a loaded
// machine, a sanitized build, where each fork costs far more).
TEST(relay_reading, children_reaped_while_it_is_read_count_once) {
  constexpr int kChildren = 1500;
  constexpr std::uint64_t kEach = 64 * 1024;
  int done[2];
  ASSERT_EQ(::pipe(done), 0);
  pid_t relay = ::fork();
  ASSERT_GE(relay, 0);
  if (relay == 0) {
    static char buf[kEach];
    int null = ::open("/dev/null", O_WRONLY);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int made = 0;
    for (; made < kChildren && std::chrono::steady_clock::now() < deadline; ++made) {
      pid_t child = ::fork();
      if (child == 0) {
        if (::write(null, buf, sizeof buf) != static_cast<ssize_t>(sizeof buf)) ::_exit(1);
        ::_exit(0);
      }
      if (child > 0) ::waitpid(child, nullptr, 0);
    }
    // The count goes in the relay's write counter too: one byte per digit.
    std::string count = std::to_string(made);
    if (::write(done[1], count.data(), count.size()) != static_cast<ssize_t>(count.size()))
      ::_exit(1);
    ::close(done[1]);
    ::pause();
    ::_exit(0);
  }
  ::close(done[1]);
  ::fcntl(done[0], F_SETFL, O_NONBLOCK);
  std::uint64_t last = 0;
  int readings = 0, dips = 0;
  std::string count;
  for (char c[16];;) {
    ssize_t n = ::read(done[0], c, sizeof c);
    if (n > 0) count.append(c, static_cast<size_t>(n));
    if (n == 0) break;  // the count is whole: the relay closed its end
    if (n < 0 && count.empty())
      if (auto r = read_relay_counters(relay)) {
        ++readings;
        if (r->written_chars < last) ++dips;
        last = std::max(last, r->written_chars);
      }
  }
  auto final_reading = read_relay_counters(relay);
  ::kill(relay, SIGKILL);
  ::waitpid(relay, nullptr, 0);
  ::close(done[0]);
  ASSERT_FALSE(count.empty());
  std::uint64_t made = std::stoull(count);
  EXPECT_GE(made, 100u) << "children made in 20 s";
  EXPECT_GT(readings, 100);
  EXPECT_EQ(dips, 0);
  ASSERT_TRUE(final_reading);
  EXPECT_EQ(final_reading->written_chars, made * kEach + count.size());  // and the relay's own
}

}  // namespace
}  // namespace portfwd
