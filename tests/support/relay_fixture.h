// A test fixture for relay work outside HTTP: free ports reserved per test
// (their relays ended afterwards, by the rule of kill_relays_of_port), an
// echo server to forward to, a scratch working directory, and an empty table
// at the end.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state/forwarding_table.h"
#include "support/test_support.h"

namespace portfwd::support {

class relay_fixture : public ::testing::Test {
 protected:
  void TearDown() override {
    kill_relays_of_ports(ports_);
    mutex_lock lock(table_lock);
    running_socats.clear();
  }
  // A free port whose relays are ended at the end of the test.
  int port_number() {
    ports_.push_back(free_port());
    return ports_.back();
  }
  std::string port() { return std::to_string(port_number()); }
  std::string echo_port() const { return std::to_string(echo_.port()); }

  std::vector<int> ports_;
  echo_server echo_;
  scratch_dir dir_;
  working_dir cwd_{dir_.path()};
};

// A fixture whose /proc is a scratch tree the test fills in.
class proc_fixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  void add_process(int pid, const std::vector<std::string>& argv);

  scratch_dir dir_;
};

}  // namespace portfwd::support
