// Small pieces the two relays' event loops share: what an epoll registration
// stands for, a pool of transfer buffers, raising the descriptor limit, and
// the relay's tuning from its environment.
//
// An epoll registration carries a token, never a pointer: the kind of
// descriptor and, for a connection or peer, its slot handle (slot_table.h).
// An event whose handle no longer finds its record is ignored, so an event
// that arrives after its record was freed touches nothing.
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "slot_table.h"

namespace portfwd::relay_program {

enum class watch_kind : std::uint8_t {
  listener,       // the listening socket
  lifeline,       // the TCP worker's tie to its started process
  handover,       // the socket a new relay asks on for the listening socket
  handover_peer,  // one new relay asking
  control,        // a loop's wake-up from another loop
  resolver,       // a name lookup's answer
  client,         // a connection's client side, or a UDP peer's own socket
  backend,        // a connection's backend side, or a UDP peer's remote socket
};

struct watch_token {
  watch_kind kind = watch_kind::listener;
  slot_handle handle{};
};

// kind in the top 4 bits, the slot index in the next 28, the generation in
// the low 32.
std::uint64_t pack_token(watch_token token);
watch_token unpack_token(std::uint64_t packed);

// Adds, changes or removes the registration so that exactly `events` are
// watched (0: not registered).  `registered` is the caller's record of it.
void set_interest(int epoll_fd, int fd, watch_token token, std::uint32_t events,
                  std::uint32_t& registered);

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

// Raises the soft limit on open descriptors to the hard one; returns it.
std::size_t raise_descriptor_limit();

// The milliseconds until `due` (at least 0, rounded up), for an epoll_wait
// timeout; `current` when that is sooner (-1: none yet).
int sooner_timeout(int current, std::chrono::steady_clock::time_point due);

// How long a TCP connection may take to reach its backend (name lookup and
// handshake) before the client is closed: 30 s, or
// PORTFWD_RELAY_CONNECT_TIMEOUT_MS from the environment when it is set
// (for tests and unusual networks).
std::chrono::milliseconds backend_connect_timeout();

}  // namespace portfwd::relay_program
