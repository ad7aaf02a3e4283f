// The one owner of a loop's records (TCP connections, UDP peers): a table of
// slots, each with a generation number, and intrusive lists over them.
//
// Everything outside the table names a record by its handle (slot index and
// generation), never by a pointer: the lists, the epoll registrations, the
// peer map.  A handle whose slot has been freed (or freed and reused) finds
// nothing, so a late event or a stale list entry can never reach freed or
// foreign memory.  A record is freed in one place, remove(), and only after
// it has left every list (checked).  Slots live in a deque, so a pointer
// taken from find() stays valid until that record is removed, even while
// other records are added.
//
// Lists: `Lists` doubly linked lists of slot indices whose links live in the
// slots, so joining, leaving and moving to the front cost O(1).
//
// One loop thread owns a table; nothing here takes a lock.
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace portfwd::relay_program {

struct slot_handle {
  static constexpr std::uint32_t kNone = UINT32_MAX;
  std::uint32_t index = kNone;
  std::uint32_t generation = 0;
  bool valid() const { return index != kNone; }
  bool operator==(const slot_handle&) const = default;
};

template <typename T, std::size_t Lists>
class slot_table {
 public:
  static constexpr std::uint32_t kNone = slot_handle::kNone;

  // A fresh record (value-initialised) in a free slot.
  slot_handle add() {
    std::uint32_t index;
    if (!free_.empty()) {
      index = free_.back();
      free_.pop_back();
    } else {
      index = static_cast<std::uint32_t>(slots_.size());
      slots_.emplace_back();
    }
    slot& s = slots_[index];
    s.live = true;
    s.value = T{};
    ++live_;
    return {index, s.generation};
  }

  // The record, or nullptr when the handle's slot was freed since.
  T* find(slot_handle h) {
    if (h.index >= slots_.size()) return nullptr;
    slot& s = slots_[h.index];
    return s.live && s.generation == h.generation ? &s.value : nullptr;
  }

  T& at(std::uint32_t index) { return slots_[index].value; }
  slot_handle handle_of(std::uint32_t index) const { return {index, slots_[index].generation}; }

  // Frees the record.  It must be on no list.
  void remove(slot_handle h) {
    slot& s = slots_[h.index];
    assert(s.live && s.generation == h.generation);
    for (const link& l : s.links) {
      (void)l;
      assert(!l.on);
    }
    s.live = false;
    s.value = T{};  // its buffers and strings go now
    ++s.generation;
    free_.push_back(h.index);
    --live_;
  }

  std::size_t size() const { return live_; }
  // Slots ever made; live(i) tells which hold a record, for a pass over all.
  std::uint32_t capacity() const { return static_cast<std::uint32_t>(slots_.size()); }
  bool live(std::uint32_t index) const { return slots_[index].live; }

  // ---- lists

  bool on(std::size_t list, std::uint32_t index) const { return slots_[index].links[list].on; }
  bool empty(std::size_t list) const { return ends_[list].count == 0; }
  std::size_t count(std::size_t list) const { return ends_[list].count; }
  std::uint32_t first(std::size_t list) const { return ends_[list].head; }
  std::uint32_t last(std::size_t list) const { return ends_[list].tail; }
  std::uint32_t next(std::size_t list, std::uint32_t index) const {
    return slots_[index].links[list].next;
  }
  std::uint32_t prev(std::size_t list, std::uint32_t index) const {
    return slots_[index].links[list].prev;
  }

  void push_back(std::size_t list, std::uint32_t index) {
    link& l = slots_[index].links[list];
    assert(!l.on);
    ends& e = ends_[list];
    l = {e.tail, kNone, true};
    if (e.tail != kNone)
      slots_[e.tail].links[list].next = index;
    else
      e.head = index;
    e.tail = index;
    ++e.count;
  }

  void push_front(std::size_t list, std::uint32_t index) {
    link& l = slots_[index].links[list];
    assert(!l.on);
    ends& e = ends_[list];
    l = {kNone, e.head, true};
    if (e.head != kNone)
      slots_[e.head].links[list].prev = index;
    else
      e.tail = index;
    e.head = index;
    ++e.count;
  }

  void unlink(std::size_t list, std::uint32_t index) {
    link& l = slots_[index].links[list];
    if (!l.on) return;
    ends& e = ends_[list];
    if (l.prev != kNone)
      slots_[l.prev].links[list].next = l.next;
    else
      e.head = l.next;
    if (l.next != kNone)
      slots_[l.next].links[list].prev = l.prev;
    else
      e.tail = l.prev;
    l = {};
    --e.count;
  }

  void move_to_front(std::size_t list, std::uint32_t index) {
    unlink(list, index);
    push_front(list, index);
  }

  void unlink_everywhere(std::uint32_t index) {
    for (std::size_t list = 0; list < Lists; ++list) unlink(list, index);
  }

  // Takes the list's members out, in order, as handles: for a pass over a
  // list whose members may leave it, or be freed, during the pass.
  std::vector<slot_handle> take(std::size_t list) {
    std::vector<slot_handle> out;
    out.reserve(ends_[list].count);
    while (ends_[list].head != kNone) {
      std::uint32_t i = ends_[list].head;
      out.push_back(handle_of(i));
      unlink(list, i);
    }
    return out;
  }

 private:
  struct link {
    std::uint32_t prev = kNone;
    std::uint32_t next = kNone;
    bool on = false;
  };
  struct slot {
    std::uint32_t generation = 1;
    bool live = false;
    std::array<link, Lists> links{};
    T value{};
  };
  struct ends {
    std::uint32_t head = kNone;
    std::uint32_t tail = kNone;
    std::size_t count = 0;
  };

  std::deque<slot> slots_;
  std::vector<std::uint32_t> free_;
  std::array<ends, Lists> ends_{};
  std::size_t live_ = 0;
};

}  // namespace portfwd::relay_program
