// The relay's slot table: handles that outlive their record find nothing,
// and lists keep their order through joins, leaves and moves.
#include "slot_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace portfwd::relay_program {
namespace {

struct record {
  std::string name;
};
// kLists counts the lists, so every record can sit on both kFirst and kSecond at once.
enum { kFirst, kSecond, kLists };
using table = slot_table<record, kLists>;

std::vector<std::string> names_on(table& t, size_t list) {
  std::vector<std::string> out;
  // Follows next() from first() until kNone, so the names come out in list order.
  for (std::uint32_t i = t.first(list); i != table::kNone; i = t.next(list, i))
    out.push_back(t.at(i).name);
  return out;
}

TEST(slot_table, a_freed_or_reused_slot_is_not_found_by_an_old_handle) {
  table t;
  slot_handle a = t.add();
  t.find(a)->name = "a";
  t.remove(a);
  EXPECT_EQ(t.find(a), nullptr);
  slot_handle b = t.add();
  EXPECT_EQ(b.index, a.index) << "the slot is reused";
  // The index alone matches, yet find rejects the old handle, so a handle must hold more than its
  // index.
  EXPECT_EQ(t.find(a), nullptr) << "but not through the old handle";
  ASSERT_NE(t.find(b), nullptr);
  EXPECT_EQ(t.find(b)->name, "") << "a reused slot starts fresh";
  EXPECT_EQ(t.find(slot_handle{}), nullptr);
  EXPECT_EQ(t.size(), 1u);
}

TEST(slot_table, records_stay_in_place_while_others_are_added) {
  table t;
  slot_handle first = t.add();
  record* p = t.find(first);
  // The address taken before these adds must still be valid after them.
  for (int i = 0; i < 10000; ++i) t.add();
  EXPECT_EQ(t.find(first), p);
}

TEST(slot_table, lists_keep_order_through_joins_leaves_and_moves) {
  table t;
  std::vector<slot_handle> h;
  for (const char* n : {"a", "b", "c", "d"}) {
    h.push_back(t.add());
    t.find(h.back())->name = n;
    t.push_back(kFirst, h.back().index);
  }
  t.push_front(kSecond, h[2].index);
  // Pushing c and then a to the front leaves kSecond as a, c.
  t.push_front(kSecond, h[0].index);
  EXPECT_EQ(names_on(t, kFirst), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(names_on(t, kSecond), (std::vector<std::string>{"a", "c"}));
  // Trace: d moves to the front, giving d, a, b, c; unlinking b then gives d, a, c.
  t.move_to_front(kFirst, h[3].index);
  t.unlink(kFirst, h[1].index);
  t.unlink(kFirst, h[1].index);  // leaving twice is harmless
  EXPECT_EQ(names_on(t, kFirst), (std::vector<std::string>{"d", "a", "c"}));
  EXPECT_EQ(t.prev(kFirst, h[2].index), h[0].index);
  EXPECT_EQ(t.count(kFirst), 3u);
  // take returns kSecond's handles in list order and leaves that list empty.
  std::vector<slot_handle> taken = t.take(kSecond);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0], h[0]);
  EXPECT_TRUE(t.empty(kSecond));
  EXPECT_FALSE(t.on(kSecond, h[2].index));
  // d is unlinked from both lists before its slot is freed.
  t.unlink_everywhere(h[3].index);
  t.remove(h[3]);
  EXPECT_EQ(names_on(t, kFirst), (std::vector<std::string>{"a", "c"}));
}

}  // namespace
}  // namespace portfwd::relay_program
