// The change history: what a line holds, newest first, and its rotation.
#include "service/change_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "support/test_support.h"
#include "sys/file_io.h"

namespace portfwd {
namespace {

using namespace support;

// Two records are written; recent_changes returns them newest first, so index 0 is the second
// record.
TEST(change_log, lines_hold_who_what_and_how_it_went_newest_first) {
  scratch_dir dir;
  working_dir cwd(dir.path());
  nlohmann::ordered_json fields;
  fields["local_port"] = "8080";
  record_change({"10.0.0.7", ""}, "stop_forwarding", fields, {}, "success", "成功停止端口转发: 8080");
  record_change({"10.0.0.8", ""}, "delete_forwarding", fields, {}, "error", "端口 8080 没有运行转发");
  nlohmann::ordered_json recent = recent_changes(50);
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0]["operation"], "delete_forwarding");
  EXPECT_EQ(recent[0]["client"], "10.0.0.8");
  EXPECT_EQ(recent[0]["outcome"], "error");
  EXPECT_EQ(recent[1]["fields"]["local_port"], "8080");
  // The time is UTC to the second, ending in Z.
  EXPECT_TRUE(std::regex_match(recent[1]["time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  // One JSON object per line.
  std::string text = read_file(CHANGES_FILE);
  // The file holds one JSON line per record, oldest first, so its first line is the first record.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_EQ(nlohmann::json::parse(text.substr(0, text.find('\n')))["message"],
            "成功停止端口转发: 8080");
}

// Each line carries a 250-character note, so 12000 lines exceed 2.8 MiB before any other field is
// counted. That forces rotation up to changes.log.3 and no further.
TEST(change_log, rotates_at_a_mebibyte_and_keeps_three) {
  scratch_dir dir;
  working_dir cwd(dir.path());
  nlohmann::ordered_json fields;
  fields["note"] = std::string(250, 'x');
  for (int i = 0; i < 12000; ++i)
    record_change({"127.0.0.1", ""}, "check_status", fields, {}, "success", "");
  std::vector<std::string> names = directory_entries(".");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"changes.log", "changes.log.1", "changes.log.2",
                                             "changes.log.3"}));
  // A rotated file may run past 1 MiB by less than 8 KiB, the slack of the last line before it
  // rotated.
  EXPECT_LT(std::filesystem::file_size("changes.log.1"), 1024u * 1024 + 8192);
  // The count is capped at 50 even though far more lines exist.
  EXPECT_EQ(recent_changes(50).size(), 50u);
}

}  // namespace
}  // namespace portfwd
