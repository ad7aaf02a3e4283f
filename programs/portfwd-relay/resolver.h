// The remote host's address for new connections, found without blocking the
// event loop and without touching the relay's byte counters.
//
// An IPv4 literal needs no lookup.  A name is looked up by a helper process:
// the relay binary run again as "portfwd-relay-resolver HOST", made as a
// grandchild (fork, then vfork and exec, and the middle process exits at
// once), so the helper is never the relay's child: what the system's
// resolver reads (/etc/hosts, /etc/resolv.conf, ...) stays in the helper's
// own counters, which no reaping ever adds to the relay's, and portfwd,
// which counts a relay and its children, never sees them.  The answer comes
// back over a socket pair with recv, which the counters do not count
// either.  Its argument vector does not name socat, so portfwd never takes
// it for a relay.
//
// One lookup runs at a time; its answer is kept for 10 s (a failure for
// 2 s), so a burst of connections costs one lookup and a dead name server
// cannot queue connections without end.  A lookup not answered within 10 s
// fails; its helper finishes on its own.
//
// One loop thread owns a resolver.  While a lookup runs its channel is
// registered in the loop's epoll set under the token the loop gave.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "event_loop.h"

namespace portfwd::relay_program {

// argv[0] of the helper.
inline constexpr const char* kResolverHelperName = "portfwd-relay-resolver";

// The helper's body: looks `host` up and sends the answer on descriptor 3.
int run_resolver_helper(const char* host);

class resolver {
 public:
  using clock = std::chrono::steady_clock;

  resolver(std::string host, std::uint16_t port, int epoll_fd, watch_token token);
  ~resolver();
  resolver(const resolver&) = delete;
  resolver& operator=(const resolver&) = delete;

  enum class answer { ready, pending, failed };
  // ready: `address` is set.  failed: `error` says why.  pending: a lookup is
  // under way; wait for the token's event (or the deadline) and ask again.
  answer lookup(sockaddr_in& address, std::string& error);

  // The token's event: takes the helper's answer.
  void collect();
  // When the running lookup gives up; none when nothing runs.
  std::optional<clock::time_point> deadline() const;
  // Gives up on a lookup past its deadline.  True when one was given up.
  bool expire(clock::time_point now);

 private:
  void start();
  void finish(std::optional<in_addr> found, std::string error);

  const std::string host_;
  const std::uint16_t port_;
  const int epoll_fd_;
  const watch_token token_;
  std::optional<in_addr> literal_;

  std::optional<in_addr> cached_;
  std::string cached_error_;
  clock::time_point cached_until_{};

  int channel_ = -1;  // while a lookup runs
  std::uint32_t registered_ = 0;
  clock::time_point started_{};
};

}  // namespace portfwd::relay_program
