// Small pieces the two relays' event loops share: what an epoll event points
// at, a pool of transfer buffers, and raising the descriptor limit.
#pragma once

#include <sys/epoll.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace portfwd::relay_program {

// What an epoll registration stands for: one of the loop's own descriptors,
// or one side of a connection (or peer) `owner`.
struct watch {
  enum class kind { listener, lifeline, resolver, client, backend } what;
  void* owner = nullptr;
};

// Transfer buffers of one size.  A buffer is held only while a write is
// pending, so idle connections hold none; a few freed ones are kept for the
// next read.
class buffer_pool {
 public:
  explicit buffer_pool(size_t size, size_t keep) : size_(size), keep_(keep) {}
  ~buffer_pool();
  buffer_pool(const buffer_pool&) = delete;
  buffer_pool& operator=(const buffer_pool&) = delete;
  char* acquire();
  void release(char* buffer);
  size_t size() const { return size_; }

 private:
  size_t size_;
  size_t keep_;
  std::vector<char*> free_;
};

// Adds, changes or removes the registration so that exactly `events` are
// watched (0: not registered).  `registered` is the caller's record of it.
void set_interest(int epoll_fd, int fd, watch* w, std::uint32_t events, std::uint32_t& registered);

// Raises the soft limit on open descriptors to the hard one; returns it.
std::size_t raise_descriptor_limit();

}  // namespace portfwd::relay_program
