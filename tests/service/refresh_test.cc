// The status refresh: what it writes into the table and the file, with real
// socat and nc on loopback.
#include "service/refresh.h"

#include <gtest/gtest.h>

#include <regex>

#include "relay/launch.h"
#include "state/forwarding_table.h"
#include "support/relay_fixture.h"
#include "support/test_support.h"

namespace portfwd {
namespace {

using namespace support;

// Adds nothing to relay_fixture; both tests rely on its echo server, its port helpers and whatever
// directory it leaves config.json in.
class refresh : public relay_fixture {};

// Both rows start out stopped with latency "Checking..." and target port 1, which does not match
// the relay's echo target. The refresh still marks the port that has a relay as running and gives
// it a measured latency. The other port stays stopped because nothing listens there. The refresh
// also saves config.json.
TEST_F(refresh, refresh_writes_latency_and_status_of_its_own_forwarding) {
  int p = port_number(), other = port_number();
  std::string lp = std::to_string(p);
  launch_socat("tcp", lp, "127.0.0.1", std::to_string(echo_.port()));
  forwarding_info info;
  info.protocol = "tcp";
  info.remote_host = "127.0.0.1";
  info.remote_port = "1";
  info.status = "stopped";
  info.latency = "Checking...";
  {
    mutex_lock lock(table_lock);
    running_socats.assign(lp, info);
    running_socats.assign(std::to_string(other), info);
  }
  update_status(lp, "tcp");
  update_status(std::to_string(other), "tcp");
  mutex_lock lock(table_lock);
  EXPECT_EQ(running_socats.find(lp)->status, "running");
  EXPECT_TRUE(std::regex_match(running_socats.find(lp)->latency, std::regex("[0-9]+ms")));
  EXPECT_EQ(running_socats.find(std::to_string(other))->status, "stopped");
  EXPECT_TRUE(file_exists("config.json"));
}

// A refresh for a port that has no row, as after a delete, adds no row and does not create
// config.json.
TEST_F(refresh, refresh_of_a_deleted_forwarding_writes_nothing) {
  int p = port_number();
  update_status(std::to_string(p), "tcp");
  mutex_lock lock(table_lock);
  EXPECT_TRUE(running_socats.empty());
  EXPECT_FALSE(file_exists("config.json"));
}

}  // namespace
}  // namespace portfwd
