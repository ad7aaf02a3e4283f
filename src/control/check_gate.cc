/*
 * Grants a bounded number of concurrent turns and queues the remaining callers by ticket, so they
 * are served in arrival order. enter and leave share running_ and waiting_ under lock_.
 */
#include "control/check_gate.h"

#include <algorithm>

namespace portfwd {

bool check_gate::enter(int slots) {
  mutex_unique_lock lock(lock_);
  // A free slot goes straight to a newcomer only when nobody is queued, so a newcomer never
  // overtakes a waiting caller.
  if (running_ < slots && waiting_.empty()) {
    ++running_;
    return true;
  }
  if (waiting_.size() >= max_waiting_) return false;
  std::uint64_t ticket = next_ticket_++;
  waiting_.push_back(ticket);
  auto deadline = std::chrono::steady_clock::now() + longest_wait_;
  bool turn = changed_.wait_until(lock, deadline, [&]() NO_THREAD_SAFETY_ANALYSIS {
    return waiting_.front() == ticket && running_ < slots;
  });
  // The ticket leaves the queue whether the turn came or the wait timed out, so a caller that gave
  // up never blocks those behind it.
  waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
  if (turn) ++running_;
  lock.unlock();
  // The next in the queue may now be at the front, with a turn free.
  changed_.notify_all();
  return turn;
}

void check_gate::leave() {
  {
    mutex_lock lock(lock_);
    --running_;
  }
  changed_.notify_all();
}

int check_gate::running() {
  mutex_lock lock(lock_);
  return running_;
}

size_t check_gate::waiting() {
  mutex_lock lock(lock_);
  return waiting_.size();
}

}  // namespace portfwd
