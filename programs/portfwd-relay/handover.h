// Handing a TCP relay's listening socket to the relay that replaces it, so a
// page load (which ends the started process and starts a new relay) neither
// refuses a client nor resets one waiting in the accept queue: the socket,
// and its queue, is never closed in between.
//
// When a worker's started process ends, the worker keeps accepting and opens
// a window of 5 s on the abstract Unix socket "portfwd-relay/tcp/{port}".  A
// relay starting on the port asks there first:
//   - the asking process must run as the same user (SO_PEERCRED, checked on
//     both sides) and carry the same instance mark (PORTFWD_INSTANCE), so
//     neither another user nor another portfwd instance can take the socket;
//   - with the same listen address the worker passes the listening socket
//     (SCM_RIGHTS), stops accepting and drains its open connections; the new
//     relay checks what it got (a listening IPv4 TCP socket on its address);
//   - with another listen address the worker closes its listener and says
//     so, and the new relay binds as usual;
//   - when nobody answers, the new relay binds as usual.
// A window that nobody uses closes the listener when it ends.  Messages go
// through sendmsg and recvmsg, which the byte counters do not count.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "event_loop.h"
#include "relay_arguments.h"

namespace portfwd::relay_program {

// The new relay's side: the listening socket a draining worker of the port
// handed over, or -1 when none was (then bind).  Waits at most a second.
int take_over_listener(const relay_arguments& args);

// True while another process of this instance relays from the same listen
// argument: a worker of the relay being replaced, which opens its handover
// only once it has seen its started process end, and may be slow to on a
// loaded machine.  Reads /proc; meant for the moments the port is refused.
bool a_relay_of_the_port_remains();

// The draining worker's side, run by its first loop.
class handover_window {
 public:
  using clock = std::chrono::steady_clock;
  static constexpr auto kLength = std::chrono::seconds(5);

  handover_window(const relay_arguments& args, int epoll_fd) : args_(args), epoll_fd_(epoll_fd) {}
  ~handover_window() { close(); }
  handover_window(const handover_window&) = delete;
  handover_window& operator=(const handover_window&) = delete;

  // Opens the window for `listener`.  False when it cannot be opened (no
  // descriptor left, the name taken): then the caller closes the listener.
  bool open(int listener);
  bool is_open() const { return socket_ >= 0; }
  clock::time_point ends() const { return ends_; }

  enum class outcome { waiting, given, released };
  // An event on one of the window's descriptors.
  outcome on_event(watch_token token);
  void close();

 private:
  outcome serve(int peer);

  const relay_arguments& args_;
  const int epoll_fd_;
  int listener_ = -1;
  int socket_ = -1;
  std::uint32_t registered_ = 0;
  std::array<int, 4> peers_{-1, -1, -1, -1};
  std::array<std::uint32_t, 4> peer_registered_{};
  clock::time_point ends_{};
};

}  // namespace portfwd::relay_program
