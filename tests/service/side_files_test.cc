// The files beside config.json when something else is in their place: a
// FIFO, a directory, a cut line, a huge line, a symbolic link, garbage, a
// file nested millions deep or too large.  Nothing hangs, nothing earlier is
// lost, and a file that cannot be read is named and kept aside.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>

#include "service/change_log.h"
#include "service/operations.h"
#include "service/traffic_history.h"
#include "support/relay_fixture.h"
#include "support/test_support.h"
#include "sys/directory_lock.h"

namespace portfwd {
namespace {

using namespace support;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

// Runs `f` within a deadline; false when it did not return in time (the
// thread is left to end on its own).
bool returns_within(std::chrono::milliseconds limit, std::function<void()> f) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([f, done] {
    f();
    done->set_value();
  }).detach();
  return finished.wait_for(limit) == std::future_status::ready;
}

void record(const std::string& port) {
  json fields;
  fields["local_port"] = port;
  record_change({"127.0.0.1", ""}, "check_status", fields, {}, "success", "ok " + port);
}

std::vector<std::string> kept_aside(const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator("."))
    if (e.path().filename().string().rfind(prefix + ".broken-", 0) == 0)
      names.push_back(e.path().filename().string());
  return names;
}

struct side_file_case {
  const char* what;
  std::function<void()> make;   // puts the hostile file in place
  std::function<void()> check;  // what must hold afterwards
};

TEST(side_files, hostile_files_beside_config_json) {
  const side_file_case cases[] = {
      {"a FIFO in place of changes.log",
       [] { ASSERT_EQ(::mkfifo(CHANGES_FILE, 0600), 0); },
       [] {
         capture_stdout();
         EXPECT_TRUE(returns_within(2s, [] { record("1"); })) << "a change never waits";
         EXPECT_TRUE(returns_within(2s, [] { EXPECT_TRUE(recent_changes(50).empty()); }));
         EXPECT_NE(captured_stdout().find("无法写入修改记录"), std::string::npos);
       }},
      {"a directory in place of changes.log",
       [] { ASSERT_EQ(::mkdir(CHANGES_FILE, 0700), 0); },
       [] {
         EXPECT_TRUE(returns_within(2s, [] { record("1"); }));
         EXPECT_TRUE(recent_changes(50).empty());
       }},
      {"changes.log cut in the middle of a line",
       [] { write_file(CHANGES_FILE, R"({"time": "2026-01-01T00:00:00Z", "operation": "cut)"); },
       [] {
         record("2");
         json recent = recent_changes(50);
         ASSERT_EQ(recent.size(), 1u) << recent.dump();
         EXPECT_EQ(recent[0]["message"], "ok 2");
       }},
      {"one huge line among the entries",
       [] {
         for (int i = 0; i < 5; ++i) record(std::to_string(i).insert(0, 1, 'a'));
         json huge;
         huge["operation"] = "create_forwarding";
         huge["fields"] = {{"note", std::string(6 << 20, 'x')}};
         std::string line = huge.dump() + "\n";
         std::FILE* f = std::fopen(CHANGES_FILE, "a");
         std::fwrite(line.data(), 1, line.size(), f);
         std::fclose(f);
         for (int i = 0; i < 10; ++i) record(std::to_string(i).insert(0, 1, 'b'));
       },
       [] {
         // The entries after it and the huge one itself, whole, and those
         // before it too: the last 50 whole entries, whatever their size.
         json recent = recent_changes(50);
         ASSERT_EQ(recent.size(), 16u);
         EXPECT_EQ(recent[0]["message"], "ok b9");
         EXPECT_EQ(recent[10]["operation"], "create_forwarding");
         EXPECT_EQ(recent[15]["message"], "ok a0");
         for (int i = 0; i < 60; ++i) record(std::to_string(i).insert(0, 1, 'c'));
         EXPECT_EQ(recent_changes(50).size(), 50u);
       }},
      {"changes.log a link to a file elsewhere",
       [] {
         std::filesystem::create_directory("elsewhere");
         write_file("elsewhere/log", "");
         std::filesystem::create_symlink("elsewhere/log", CHANGES_FILE);
       },
       [] {
         record("3");
         EXPECT_TRUE(std::filesystem::is_symlink(CHANGES_FILE)) << "written through, as config.json";
         EXPECT_NE(read_file("elsewhere/log").find("ok 3"), std::string::npos);
         EXPECT_EQ(recent_changes(50).size(), 1u);
       }},
      {"a FIFO in place of traffic_history.json",
       [] { ASSERT_EQ(::mkfifo(HISTORY_FILE, 0600), 0); },
       [] {
         capture_stdout();
         EXPECT_TRUE(returns_within(2s, [] { load_traffic_history(); }));
         EXPECT_NE(captured_stdout().find("加载流量历史失败"), std::string::npos);
       }},
      {"garbage in traffic_history.json",
       [] { write_file(HISTORY_FILE, "{\"days\": {\"8080\": [[\"2026-1"); },
       [] {
         capture_stdout();
         load_traffic_history();
         sample_traffic_history(sample_time::now());  // the first write keeps it aside
         std::string out = captured_stdout();
         EXPECT_NE(out.find("加载流量历史失败"), std::string::npos) << out;
         EXPECT_NE(out.find("无法加载的流量历史已保留为"), std::string::npos) << out;
         ASSERT_EQ(kept_aside(HISTORY_FILE).size(), 1u);
         EXPECT_EQ(read_file(kept_aside(HISTORY_FILE)[0]), "{\"days\": {\"8080\": [[\"2026-1");
       }},
      {"traffic_history.json nested 8 million deep",
       [] { write_file(HISTORY_FILE, std::string(8 << 20, '[')); },
       [] {
         capture_stdout();
         EXPECT_TRUE(returns_within(3s, [] { load_traffic_history(); }));
         EXPECT_NE(captured_stdout().find("嵌套"), std::string::npos);
       }},
      {"traffic_history.json over its limit",
       [] { write_file(HISTORY_FILE, "{\"days\": {}, \"x\": \"" + std::string(17 << 20, 'x') + "\"}"); },
       [] {
         capture_stdout();
         load_traffic_history();
         EXPECT_NE(captured_stdout().find("文件过大"), std::string::npos);
       }},
      {"a directory in place of the old lock file",
       [] { ASSERT_EQ(::mkdir("config.json.lock", 0700), 0); },
       [] {
         directory_lock lock = lock_directory(std::filesystem::current_path(), "config.json.lock");
         EXPECT_TRUE(lock.held) << lock.failure;
       }},
  };
  for (const side_file_case& c : cases) {
    SCOPED_TRACE(c.what);
    scratch_dir dir;
    working_dir cwd(dir.path());
    c.make();
    c.check();
  }
}

// A refused request's fields are kept to 256 bytes each, its line to 4 KiB,
// so refused floods of megabytes cannot push earlier entries out.
TEST(side_files, refused_requests_cannot_flood_the_history) {
  scratch_dir dir;
  working_dir cwd(dir.path());
  record("early");
  for (int i = 0; i < 5; ++i) {
    forwarding_spec flood{"99999", std::string(1 << 20, 'h'), "1", "tcp"};
    flood.optional["note"] = std::string(1 << 20, 'n');
    EXPECT_FALSE(service::create_forwarding(flood).success);
  }
  std::string text = read_file(CHANGES_FILE);
  EXPECT_LT(text.size(), 6u * 4096);
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    EXPECT_LE(nl - start, kChangeLineBytes);
  json recent = recent_changes(50);
  ASSERT_EQ(recent.size(), 6u);
  EXPECT_EQ(recent[5]["message"], "ok early");
  EXPECT_LE(recent[0]["fields"]["note"].get<std::string>().size(), kChangeValueBytes);
}

// The lock names who holds it, and a cause that is not another instance is
// said as what it is.
TEST(side_files, the_lock_names_its_holder_and_its_real_cause) {
  scratch_dir dir;
  directory_lock first = lock_directory(dir.path(), "config.json.lock");
  ASSERT_TRUE(first.held);
  pid_t child = ::fork();
  if (child == 0) {
    directory_lock second = lock_directory(dir.path(), "config.json.lock");
    ::_exit(!second.held && second.taken && second.holder == ::getppid() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the live holder is named";
  directory_lock missing = lock_directory(dir.file("no such directory"), "config.json.lock");
  EXPECT_FALSE(missing.held);
  EXPECT_FALSE(missing.taken);
  EXPECT_NE(missing.failure.find("No such file"), std::string::npos) << missing.failure;
}

}  // namespace
}  // namespace portfwd
