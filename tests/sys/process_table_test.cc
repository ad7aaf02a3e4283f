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
  add_process(9, {"a", "", "z"});
  std::filesystem::create_directories(dir_.path() + "/self");
  auto listing = scan_processes();
  ASSERT_EQ(listing.size(), 2u);
  EXPECT_EQ(listing[0].pid, 9);
  EXPECT_EQ(listing[0].command_line, "a  z");
  EXPECT_EQ(listing[1].pid, 100);
  EXPECT_EQ(listing[1].command_line, "b x y");
  EXPECT_EQ(listing[1].argv, (std::vector<std::string>{"b", "x y"}));
}

}  // namespace
}  // namespace portfwd
