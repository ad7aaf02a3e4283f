// check_gate: turns at a costly check (a password hash), a few at once and
// the rest in one first-come-first-served queue.
//
// A gate owns its count of running checks and its queue of waiting tickets,
// both guarded by its own lock; enter and leave take it and never call out
// while holding it.  enter gives a turn at once when one is free and nobody
// waits; otherwise the caller joins the back of the queue, unless
// max_waiting already wait, and gets a turn when it is at the front and one
// is free, or gives up when longest_wait is over.  Every turn enter gave is
// given back with leave.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "sys/thread_annotations.h"

namespace portfwd {

class check_gate {
 public:
  check_gate(size_t max_waiting, std::chrono::steady_clock::duration longest_wait)
      : max_waiting_(max_waiting), longest_wait_(longest_wait) {}

  // True when a turn came; false when the queue was full (at once) or the
  // wait was over.  slots: how many checks may run at once now.
  bool enter(int slots) EXCLUDES(lock_);
  void leave() EXCLUDES(lock_);

  // For tests and figures: checks running, callers waiting.
  int running() EXCLUDES(lock_);
  size_t waiting() EXCLUDES(lock_);

 private:
  const size_t max_waiting_;
  const std::chrono::steady_clock::duration longest_wait_;
  mutex lock_;
  std::condition_variable_any changed_;
  int running_ GUARDED_BY(lock_) = 0;
  std::deque<std::uint64_t> waiting_ GUARDED_BY(lock_);  // tickets, oldest first
  std::uint64_t next_ticket_ GUARDED_BY(lock_) = 0;
};

}  // namespace portfwd
