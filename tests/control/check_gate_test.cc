#include "control/check_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace portfwd {
namespace {

using namespace std::chrono_literals;
using support::wait_until;

// Callers that find the turn taken get theirs in the order they came, one
// as each running check leaves, and never two at once.
TEST(check_gate, waiting_callers_get_their_turns_in_order) {
  check_gate gate(64, 30s);
  ASSERT_TRUE(gate.enter(1));
  std::mutex order_lock;
  std::vector<int> order;
  std::atomic<int> most_running{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&, i] {
      ASSERT_TRUE(gate.enter(1));
      most_running = std::max(most_running.load(), gate.running());
      {
        std::lock_guard<std::mutex> lock(order_lock);
        order.push_back(i);
      }
      gate.leave();
    });
    // The next caller comes once this one waits.
    ASSERT_TRUE(wait_until([&] { return gate.waiting() == static_cast<size_t>(i + 1); }, 10s));
  }
  gate.leave();
  for (auto& t : callers) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(most_running.load(), 1);
  EXPECT_EQ(gate.running(), 0);
  EXPECT_EQ(gate.waiting(), 0u);
}

// Beyond the queue's places a caller is refused at once; a caller whose
// wait is over gives up and leaves the queue, and the rest still move.
TEST(check_gate, a_full_queue_refuses_at_once_and_a_long_wait_gives_up) {
  check_gate gate(3, 30s);
  ASSERT_TRUE(gate.enter(1));
  std::atomic<int> turns{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i)
    callers.emplace_back([&] {
      if (gate.enter(1)) {
        ++turns;
        gate.leave();
      }
    });
  ASSERT_TRUE(wait_until([&] { return gate.waiting() == 3; }, 10s));
  EXPECT_FALSE(gate.enter(1)) << "a fourth waiter";
  EXPECT_EQ(gate.waiting(), 3u);
  gate.leave();
  for (auto& t : callers) t.join();
  EXPECT_EQ(turns.load(), 3);

  check_gate impatient(8, 50ms);
  ASSERT_TRUE(impatient.enter(1));
  EXPECT_FALSE(impatient.enter(1));
  EXPECT_EQ(impatient.waiting(), 0u);
  EXPECT_EQ(impatient.running(), 1);
  impatient.leave();
  EXPECT_TRUE(impatient.enter(1));
  impatient.leave();
}

}  // namespace
}  // namespace portfwd
