// A test fixture running the control routes in-process on an ephemeral
// loopback port, in a scratch working directory; it ends the relays of the
// ports it handed out and empties the table afterwards.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "control/http_server.h"
#include "control/routes.h"
#include "state/forwarding_table.h"
#include "support/test_support.h"

namespace portfwd::support {

class server_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    started_ = start_http_server(control_routes(), "127.0.0.1", 0, settings_);
    ASSERT_TRUE(started_.server) << started_.failure;
    http_ = server_port(*started_.server);
  }
  void TearDown() override {
    kill_relays_of_ports(ports_);
    mutex_lock lock(table_lock);
    running_socats.clear();
  }
  // A free port whose relays are ended at the end of the test.
  std::string port() {
    ports_.push_back(free_port());
    return std::to_string(ports_.back());
  }

  server_settings settings_;  // set before SetUp to serve with others
  scratch_dir dir_;
  working_dir cwd_{dir_.path()};
  server_start started_;
  int http_ = 0;
  std::vector<int> ports_;
};

}  // namespace portfwd::support
