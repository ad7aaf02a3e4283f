/*
 * Tracks every accepted connection twice under lock_: in all_, keyed by its token, and in a
 * per-address list kept oldest first. started files a connection, and it may shut that one or
 * another down when its address or the whole table is over its bound. head_complete and
 * request_done move a connection in and out of a request, and head_complete can re-file it under a
 * forwarded client address. Only closed frees an entry. A watchdog thread checks at least every
 * 250 ms and shuts down idle connections past head_deadline; the destructor stops and joins it
 * before freeing what is left.
 */
#include "control/connection_guard.h"

#include <sys/socket.h>

#include <condition_variable>
#include <list>
#include <map>
#include <thread>

#include "sys/thread_annotations.h"

namespace portfwd {

using clock = std::chrono::steady_clock;

struct guarded {
  int fd = -1;
  std::string address;
  clock::time_point since;           // accepted, or the last request done
  bool in_request = false;           // between a complete head and its reply
  bool shut = false;                 // shut down by the guard already
  std::list<guarded*>::iterator at;  // place in its address's list, oldest first
};

class connection_guard {
 public:
  connection_guard(guard_limits limits, std::set<std::string> trusted)
      : limits_(limits), trusted_(std::move(trusted)) {
    watchdog_ = std::thread([this] { watch(); });
  }
  ~connection_guard() {
    {
      mutex_lock l(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    watchdog_.join();
    for (auto& [token, g] : all_) delete g;
  }

  void* started(int fd, const std::string& address) {
    // The token handed out is the guarded pointer itself. all_ maps it to itself, so a token
    // already closed is looked up rather than dereferenced.
    auto* g = new guarded{fd, address, clock::now(), false, false, {}};
    mutex_lock l(lock_);
    all_.emplace(g, g);
    auto& list = by_address_[address];
    list.push_back(g);
    g->at = std::prev(list.end());
    // The newcomer is already in its address's list when the bound is checked, so with per_address
    // 128 the 129th connection from one untrusted address is shut at once.
    if (!trusted_.count(address) && list.size() > limits_.per_address) {
      shut_down(g);
    } else if (all_.size() > limits_.slots) {
      make_room(g);
    }
    return g;
  }

  void head_complete(void* token, const std::string& client) {
    mutex_lock l(lock_);
    auto* g = find(token);
    if (!g) return;
    g->in_request = true;
    // Re-filing puts the connection at the back of the client's list and changes which list
    // make_room weighs. The per_address bound is not checked again here.
    if (client != g->address) move_to(g, client);
  }

  void request_done(void* token) {
    mutex_lock l(lock_);
    auto* g = find(token);
    if (!g) return;
    g->in_request = false;
    // since is reset only here, so the head deadline counts from the end of the last reply; head
    // bytes trickling in do not move it.
    g->since = clock::now();
  }

  void closed(void* token) {
    mutex_lock l(lock_);
    auto* g = find(token);
    if (!g) return;
    remove_from_address(g);
    all_.erase(g);
    delete g;
  }

  size_t count() {
    mutex_lock l(lock_);
    return all_.size();
  }

 private:
  guarded* find(void* token) REQUIRES(lock_) {
    auto it = all_.find(static_cast<guarded*>(token));
    return it == all_.end() ? nullptr : it->second;
  }

  void remove_from_address(guarded* g) REQUIRES(lock_) {
    auto it = by_address_.find(g->address);
    // at stays valid because std::list iterators survive insertions and erasures of other
    // elements.
    it->second.erase(g->at);
    if (it->second.empty()) by_address_.erase(it);
  }

  void move_to(guarded* g, const std::string& address) REQUIRES(lock_) {
    remove_from_address(g);
    g->address = address;
    auto& list = by_address_[address];
    list.push_back(g);
    g->at = std::prev(list.end());
  }

  void shut_down(guarded* g) REQUIRES(lock_) {
    // shut keeps shutdown(2) from running twice on one socket. The entry itself stays until closed
    // removes it.
    if (g->shut) return;
    g->shut = true;
    ::shutdown(g->fd, SHUT_RDWR);
  }

  // The table is over its slots: the oldest connection between requests of
  // the address holding the most goes; the newcomer when there is none.
  void make_room(guarded* newcomer) REQUIRES(lock_) {
    size_t most = 0;
    std::list<guarded*>* heaviest = nullptr;
    for (auto& [address, list] : by_address_) {
      size_t live = 0;
      // Only connections not yet shut count, so an address whose connections are already closing
      // is not picked again as the heaviest.
      for (guarded* g : list) live += g->shut ? 0 : 1;
      if (live > most) {
        most = live;
        heaviest = &list;
      }
    }
    if (heaviest)
      for (guarded* g : *heaviest)
        if (!g->shut && !g->in_request && g != newcomer) {
          shut_down(g);
          return;
        }
    shut_down(newcomer);
  }

  void watch() {
    mutex_unique_lock l(lock_);
    while (!stopping_) {
      // Wakes on the 250 ms tick or on the destructor's notify. A connection idle past
      // head_deadline is therefore shut within about one tick of it.
      wake_.wait_for(l, std::chrono::milliseconds(250));
      auto now = clock::now();
      for (auto& [token, g] : all_)
        if (!g->in_request && !g->shut && now - g->since > limits_.head_deadline) shut_down(g);
    }
  }

  const guard_limits limits_;
  const std::set<std::string> trusted_;
  mutex lock_;
  std::condition_variable_any wake_;
  bool stopping_ GUARDED_BY(lock_) = false;
  std::map<guarded*, guarded*> all_ GUARDED_BY(lock_);
  std::map<std::string, std::list<guarded*>> by_address_ GUARDED_BY(lock_);
  std::thread watchdog_;
};

void guard_deleter::operator()(connection_guard* g) const { delete g; }

guard_handle start_connection_guard(guard_limits limits, std::set<std::string> trusted) {
  return guard_handle(new connection_guard(limits, std::move(trusted)));
}

void* guard_connection_started(connection_guard& guard, int fd, const std::string& address) {
  return guard.started(fd, address);
}
void guard_head_complete(connection_guard& guard, void* token, const std::string& client) {
  guard.head_complete(token, client);
}
void guard_request_done(connection_guard& guard, void* token) { guard.request_done(token); }
void guard_connection_closed(connection_guard& guard, void* token) { guard.closed(token); }
size_t guarded_connections(connection_guard& guard) { return guard.count(); }

}  // namespace portfwd
