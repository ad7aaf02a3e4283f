// The process listing against a /proc-like fixture tree.
#include "sys/process_table.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/relay_fixture.h"
#include "support/test_support.h"

namespace portfwd {
namespace {

using support::proc_fixture;

TEST_F(proc_fixture, listing_is_in_ascending_pid_order_and_joins_with_spaces) {
  add_process(100, {"b", "x y"});
  // The empty middle argument still adds its separator, so the joined line reads "a  z" with two
  // spaces; pid 9 is added after 100 yet expected first.
  add_process(9, {"a", "", "z"});
  // A "self" entry sits beside the pid directories, and the listing is expected to hold only the
  // two processes.
  std::filesystem::create_directories(dir_.path() + "/self");
  auto listing = scan_processes();
  ASSERT_EQ(listing.size(), 2u);
  EXPECT_EQ(listing[0].pid, 9);
  EXPECT_EQ(listing[0].command_line, "a  z");
  EXPECT_EQ(listing[1].pid, 100);
  EXPECT_EQ(listing[1].command_line, "b x y");
  EXPECT_EQ(listing[1].argv, (std::vector<std::string>{"b", "x y"}));
}

// A second look reads only the processes the first did not list.
TEST_F(proc_fixture, a_second_look_lists_only_processes_started_since) {
  add_process(50, {"socat", "TCP4-LISTEN:80,reuseaddr,fork", "TCP4:h:1"});
  add_process(70, {"sh"});
  auto first = scan_processes();
  // Pid 60 lies below the already listed 70, yet counts as new: newness comes from absence in the
  // first listing, not from pid order.
  add_process(60, {"socat", "TCP4-LISTEN:80,reuseaddr,fork", "TCP4:h:1"});
  add_process(90, {"nc"});
  auto fresh = scan_new_processes(first);
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_EQ(fresh[0].pid, 60);
  EXPECT_EQ(fresh[1].pid, 90);
  // Compared with a listing taken just now, nothing is new.
  EXPECT_TRUE(scan_new_processes(scan_processes()).empty());
}

}  // namespace
}  // namespace portfwd
