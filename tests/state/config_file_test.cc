// config.json: the document byte for byte, the reading rules, and saves that
// fail without harming the file.
#include "state/config_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "state/config_reader.h"
#include "support/test_support.h"

namespace portfwd {
namespace {

using support::capture_stdout;
using support::captured_stdout;
using support::read_file;
using support::scratch_dir;
using support::working_dir;
using support::write_file;

// Builds a table entry from its five text fields; status and latency default to a running entry
// with a measured latency, while the traffic totals and counters are left as forwarding_info makes
// them.
forwarding_info record(std::string protocol, std::string host, std::string port,
                       std::string status = "running", std::string latency = "12ms") {
  forwarding_info info;
  info.protocol = std::move(protocol);
  info.remote_host = std::move(host);
  info.remote_port = std::move(port);
  info.status = std::move(status);
  info.latency = std::move(latency);
  return info;
}

// running_socats is shared by the whole process, so it is emptied before and after each test to
// keep one test's entries out of the next test's document.
class config_file : public ::testing::Test {
 protected:
  void SetUp() override { running_socats.clear(); }
  void TearDown() override { running_socats.clear(); }
  // dir_ is declared before cwd_ so it exists when cwd_ is built from its path; each test then
  // works in its own empty directory, where the relative name config.json resolves.
  scratch_dir dir_;
  working_dir cwd_{dir_.path()};
};

// Runs `body` in a child process; returns what it printed.
std::string run_in_child(const std::function<void()>& body) {
  // A failed pipe returns an empty string, which every caller's checks then reject.
  int out[2];
  if (::pipe(out) != 0) return {};
  pid_t pid = ::fork();
  // The child points its stdout at the pipe, runs the body and leaves with _exit, which skips
  // destructors and stdio flushing; a body that prints through stdio must flush its own output, as
  // the unwritable-directory test does.
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    body();
    ::_exit(0);
  }
  ::close(out[1]);
  // The parent closed its copy of the write end, so read reaches end of file once the child exits,
  // and waitpid then reaps the child.
  std::string printed;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) printed.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return printed;
}

// Sorted, so callers can compare against a fixed vector; the listing includes dot-files such as
// leftover temporaries, but not . or ...
std::vector<std::string> directory_entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(config_file, empty_table_is_three_lines_without_trailing_newline) {
  save_config_to_json();
  EXPECT_EQ(read_file("config.json"), "{\n    \"forwardings\": []\n}");
}

TEST_F(config_file, document_layout_byte_for_byte) {
  running_socats.assign("443", record("tcp", "example.com", "80"));
  // Read from an element without latency or totals, as the restore does.
  std::string key;
  // The element has no latency or totals, so the document must show them as "N/A" and 0; key
  // receives the local port as text.
  forwarding_info bare = read_forwarding_element(
      nlohmann::json::parse(R"({"local_port": 53, "protocol": "udp", "remote_host": "10.0.0.5",
                               "remote_port": 53, "status": "stopped"})"),
      key);
  // These counters live only in memory and must not appear in the document below.
  bare.last_traffic_in = 5;  // memory only
  bare.last_traffic_out = 7;
  running_socats.assign("53", bare);
  running_socats.find("443")->traffic_in_total = 1234;
  // The largest 64-bit value must come out with all its digits, so totals are written as exact
  // integers.
  running_socats.find("443")->traffic_out_total = 18446744073709551615ULL;
  save_config_to_json();
  EXPECT_EQ(read_file("config.json"),
            "{\n"
            "    \"forwardings\": [\n"
            "        {\n"
            "            \"protocol\": \"tcp\",\n"
            "            \"local_port\": 443,\n"
            "            \"remote_host\": \"example.com\",\n"
            "            \"remote_port\": 80,\n"
            "            \"status\": \"running\",\n"
            "            \"latency\": \"12ms\",\n"
            "            \"traffic_in_total\": 1234,\n"
            "            \"traffic_out_total\": 18446744073709551615\n"
            "        },\n"
            "        {\n"
            "            \"protocol\": \"udp\",\n"
            "            \"local_port\": 53,\n"
            "            \"remote_host\": \"10.0.0.5\",\n"
            "            \"remote_port\": 53,\n"
            "            \"status\": \"stopped\",\n"
            "            \"latency\": \"N/A\",\n"
            "            \"traffic_in_total\": 0,\n"
            "            \"traffic_out_total\": 0\n"
            "        }\n"
            "    ]\n"
            "}");
}

// Assigning an existing key replaces the entry in place, while erasing and re-adding moves it to
// the end; the expected order is therefore a2, c, b2.
TEST_F(config_file, order_follows_the_table) {
  running_socats.assign("1", record("tcp", "a", "1"));
  running_socats.assign("2", record("tcp", "b", "2"));
  running_socats.assign("3", record("tcp", "c", "3"));
  running_socats.assign("1", record("tcp", "a2", "1"));  // replaced in place
  running_socats.erase("2");
  running_socats.assign("2", record("tcp", "b2", "2"));  // re-added: to the end
  std::string doc = render_config_document(running_socats);
  size_t a = doc.find("\"a2\""), c = doc.find("\"c\""), b = doc.find("\"b2\"");
  ASSERT_NE(a, std::string::npos);
  EXPECT_LT(a, c);
  EXPECT_LT(c, b);
}

TEST_F(config_file, non_ascii_is_escaped_and_reads_back_the_same) {
  const std::string host = "h\xc3\xa9st-\xe4\xb8\xad-\xf0\x9f\x98\x80";  // é, 中, 😀
  running_socats.assign("80", record("tcp", host, "8080"));
  save_config_to_json();
  std::string doc = read_file("config.json");
  EXPECT_NE(doc.find("\"h\\u00e9st-\\u4e2d-\\ud83d\\ude00\""), std::string::npos) << doc;
  for (unsigned char c : doc) EXPECT_LT(c, 0x80);
  auto parsed = nlohmann::json::parse(doc);
  std::string key;
  forwarding_info back = read_forwarding_element(parsed["forwardings"][0], key);
  EXPECT_EQ(back.remote_host, host);
  EXPECT_EQ(key, "80");
  EXPECT_EQ(back.remote_port, "8080");
}

// The key "abc" fails conversion before anything is written, so "old content" survives; a bad
// remote_port fails the save the same way.
TEST_F(config_file, a_port_that_is_not_decimal_abandons_the_save) {
  write_file("config.json", "old content");
  running_socats.assign("80", record("tcp", "a", "1"));
  running_socats.assign("abc", record("tcp", "a", "1"));
  EXPECT_THROW(save_config_to_json(), port_conversion_error);
  EXPECT_EQ(read_file("config.json"), "old content");
  running_socats.erase("abc");
  running_socats.find("80")->remote_port = "8x";
  EXPECT_THROW(save_config_to_json(), port_conversion_error);
  running_socats.find("80")->remote_port = " 81 ";  // white space is allowed
  save_config_to_json();
  EXPECT_NE(read_file("config.json").find("\"remote_port\": 81,"), std::string::npos);
}

// Surrounding white space and a leading sign are accepted, so "-5" converts and is not
// range-checked here; inner spaces, hex, decimals, a bare sign and a 20-digit value that overflows
// all throw.
TEST(convert_port_text, cases) {
  EXPECT_EQ(convert_port_text("80"), 80);
  EXPECT_EQ(convert_port_text(" \t80\n"), 80);
  EXPECT_EQ(convert_port_text("-5"), -5);
  EXPECT_EQ(convert_port_text("+7"), 7);
  for (const char* bad : {"", " ", "8 0", "0x50", "80.0", "abc", "+", "99999999999999999999"})
    EXPECT_THROW(convert_port_text(bad), port_conversion_error) << bad;
}

// The child ignores SIGXFSZ, so going past the 10-byte limit makes the write return EFBIG instead
// of killing the process; the limit is set in a child so the test process keeps no cap.
TEST_F(config_file, a_failed_write_keeps_the_old_file_and_leaves_no_temporary) {
  write_file("config.json", "{\"forwardings\": []}");
  running_socats.assign("80", record("tcp", "a", "1"));
  // A file-size limit, as on a full disk: the write fails with EFBIG.
  std::string printed = run_in_child([] {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{10, 10};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    save_config_to_json();
  });
  EXPECT_EQ(printed.rfind("保存配置失败: ", 0), 0u) << printed;
  EXPECT_EQ(read_file("config.json"), "{\"forwardings\": []}");
  // Only config.json remains, so the temporary written before the failure was deleted.
  EXPECT_EQ(directory_entries("."), std::vector<std::string>{"config.json"});
}

// A disk that fills up and is freed again: the failed save is tried again
// with nobody asking, after as long as the saves have been failing (5 s at
// least, a minute at most), so a burst of failed saves still gets the next
// try within 5 s.
TEST_F(config_file, a_failed_save_is_tried_again_until_it_lands) {
  // A directory named config.json makes each save fail at the rename.
  ASSERT_EQ(::mkdir("config.json", 0700), 0);  // the rename over it fails
  // Returns -1 when no save is owed, otherwise the seconds until the retry is due.
  auto next_try_in_s = [] {
    auto due = owed_save_due();
    if (!due) return -1.0;
    return std::chrono::duration<double>(*due - std::chrono::steady_clock::now()).count();
  };
  capture_stdout();
  {
    support::moved_clock clock;
    mutex_lock lock(table_lock);
    running_socats.assign("80", record("tcp", "a", "1"));
    // Failing since: the wait before the next try.
    int now_s = 0;
    // Each pair is seconds failing and the expected wait: 0 or 3 gives the 5 s floor, 10 gives 10,
    // 40 gives 40, and 100 or 1000 gives the 60 s cap; the check allows up to 2 s of slack below
    // the expected wait.
    for (auto [since_s, wait_s] : std::vector<std::pair<int, int>>{
             {0, 5}, {0, 5}, {3, 5}, {10, 10}, {40, 40}, {100, 60}, {1000, 60}}) {
      clock.advance(std::chrono::seconds(since_s - now_s));
      now_s = since_s;
      // A failed save returns a non-empty message; a successful one returns "".
      EXPECT_NE(save_config_to_json(), "");
      EXPECT_GT(next_try_in_s(), wait_s - 2) << "failing for " << since_s << " s";
      EXPECT_LE(next_try_in_s(), wait_s) << "failing for " << since_s << " s";
    }
    // A save that lands ends the run: the next failure waits 5 s again.
    ASSERT_EQ(::rmdir("config.json"), 0);
    EXPECT_EQ(save_config_to_json(), "");
    EXPECT_FALSE(owed_save_due());
    // The save has just succeeded, so the run of failures is over; after 500 s more and a new
    // failure, the wait must fall back to 5 s rather than 60.
    std::remove("config.json");
    ASSERT_EQ(::mkdir("config.json", 0700), 0);
    clock.advance(std::chrono::seconds(500));
    EXPECT_NE(save_config_to_json(), "");
    EXPECT_GT(next_try_in_s(), 3);
    EXPECT_LE(next_try_in_s(), 5);
  }
  // From here no save is called directly: only the retry timer can write port 81, which exists
  // only in memory, and it must do so within 8 s.
  start_owed_save_timer();
  {
    mutex_lock lock(table_lock);
    ASSERT_EQ(::rmdir("config.json"), 0);
    running_socats.assign("81", record("udp", "b", "2"));  // a change only in memory
  }
  EXPECT_TRUE(support::wait_until(
      [] { return read_file("config.json").find("\"local_port\": 81") != std::string::npos; },
      std::chrono::seconds(8)));
  mutex_lock lock(table_lock);
  EXPECT_FALSE(owed_save_due());
  EXPECT_EQ(config_save_record().last_failed, false);
  // Ends the capture and discards the failure lines printed above.
  captured_stdout();
}

TEST_F(config_file, an_unwritable_directory_prints_the_failure_and_returns) {
  // Root is needed because the child drops to an unprivileged uid that cannot write the 0755
  // directory; if it cannot drop, the child exits with 3 and the checks below fail.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  write_file("config.json", "old");
  ::chmod(".", 0755);
  running_socats.assign("80", record("tcp", "a", "1"));
  std::string printed = run_in_child([] {
    if (::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    save_config_to_json();
    // "returned" shows the save came back instead of aborting; the flush is needed because _exit
    // would discard stdio buffers.
    std::printf("returned\n");
    std::fflush(stdout);
  });
  EXPECT_NE(printed.find("保存配置失败: "), std::string::npos) << printed;
  EXPECT_NE(printed.find("returned"), std::string::npos);
  EXPECT_EQ(read_file("config.json"), "old");
}

// The save must replace the target rather than the link, keep the target's 0640 mode, and leave no
// temporary beside it.
TEST_F(config_file, a_symlinked_file_is_written_through_its_link_and_keeps_its_mode) {
  scratch_dir elsewhere;
  write_file(elsewhere.file("real.json"), "old");
  ::chmod(elsewhere.file("real.json").c_str(), 0640);
  std::filesystem::create_symlink(elsewhere.file("real.json"), "config.json");
  running_socats.assign("80", record("tcp", "a", "1"));
  save_config_to_json();
  EXPECT_TRUE(std::filesystem::is_symlink("config.json"));
  EXPECT_NE(read_file(elsewhere.file("real.json")).find("\"local_port\": 80"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(elsewhere.file("real.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(directory_entries(elsewhere.path()), std::vector<std::string>{"real.json"});
}

TEST_F(config_file, after_a_failed_load_the_first_save_keeps_the_file_aside) {
  write_file("config.json", "{broken but precious");
  // Marks the last load as failed, so the first save keeps a copy of the unreadable file before
  // overwriting it.
  note_config_load(true);
  running_socats.assign("80", record("tcp", "a", "1"));
  capture_stdout();
  save_config_to_json();
  // The second save makes no further copy, which is why exactly two entries remain.
  save_config_to_json();  // only the first save keeps a copy
  std::string out = captured_stdout();
  std::vector<std::string> names = directory_entries(".");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "config.json");
  // The copy's name ends in a UTC timestamp of eight date digits, T, six time digits and Z.
  EXPECT_TRUE(std::regex_match(names[1], std::regex(R"(config\.json\.broken-\d{8}T\d{6}Z)")))
      << names[1];
  EXPECT_EQ(out, "无法加载的配置已保留为 " + names[1] + "\n");
  EXPECT_EQ(read_file(names[1]), "{broken but precious");
  EXPECT_NE(read_file("config.json").find("\"local_port\": 80"), std::string::npos);
  // The load state is shared by the process and is reset so it does not affect later tests.
  note_config_load(false);
}

TEST_F(config_file, the_load_failure_names_its_kept_copy_and_ten_copies_are_kept) {
  for (int i = 0; i < 10; ++i)
    write_file("config.json.broken-20260101T0000" + std::to_string(10 + i) + "Z", "older");
  write_file("config.json", "{unreadable");
  note_config_load(true, std::string("加载配置失败: parse error"));
  ASSERT_TRUE(last_load_failure());
  // Before any save, the failure is recorded but no copy has been kept yet.
  EXPECT_EQ(last_load_failure()->kept_as, "");
  running_socats.assign("80", record("tcp", "a", "1"));
  capture_stdout();
  save_config_to_json();
  std::string out = captured_stdout();
  ASSERT_TRUE(last_load_failure());
  EXPECT_EQ(last_load_failure()->failure, "加载配置失败: parse error");
  std::string kept = last_load_failure()->kept_as;
  EXPECT_EQ(read_file(kept), "{unreadable");
  // The oldest copy made room.
  EXPECT_FALSE(support::file_exists("config.json.broken-20260101T000010Z"));
  EXPECT_TRUE(support::file_exists("config.json.broken-20260101T000011Z"));
  EXPECT_NE(out.find("已删除较早的无法加载的配置: config.json.broken-20260101T000010Z\n"),
            std::string::npos)
      << out;
  size_t copies = 0;
  for (const std::string& name : directory_entries("."))
    copies += name.rfind("config.json.broken-", 0) == 0;
  EXPECT_EQ(copies, 10u);
  note_config_load(false);
  EXPECT_FALSE(last_load_failure());
}

// Temporaries are looked for beside the link's target, not beside the link.
TEST_F(config_file, temporaries_beside_a_symlinked_files_target_are_removed) {
  scratch_dir elsewhere;
  write_file(elsewhere.file("real.json"), "{}");
  std::filesystem::create_symlink(elsewhere.file("real.json"), "config.json");
  // The process id in this name belongs to no running writer, so the file counts as left behind.
  write_file(elsewhere.file(".real.json.999999999.0.tmp"), "left by a kill");
  capture_stdout();
  remove_stale_temporaries();
  EXPECT_EQ(captured_stdout(), "已删除残留的临时文件: .real.json.999999999.0.tmp\n");
  EXPECT_EQ(directory_entries(elsewhere.path()), std::vector<std::string>{"real.json"});
}

TEST_F(config_file, temporaries_of_ended_writers_are_removed) {
  write_file(".config.json.999999999.0.tmp", "left by a kill");
  // The parent's id names a live process, so this save in progress is kept; .other.tmp does not
  // match config.json's pattern and is kept too.
  std::string own_live = ".config.json." + std::to_string(::getppid()) + ".3.tmp";
  write_file(own_live, "a save in progress");
  write_file(".other.tmp", "not ours");
  capture_stdout();
  remove_stale_temporaries();
  EXPECT_EQ(captured_stdout(), "已删除残留的临时文件: .config.json.999999999.0.tmp\n");
  EXPECT_EQ(directory_entries("."),
            (std::vector<std::string>{".config.json." + std::to_string(::getppid()) + ".3.tmp",
                                      ".other.tmp"}));
}

}  // namespace
}  // namespace portfwd
