// The remote host's address for new connections, found without blocking the
// event loop.  An IPv4 literal needs no lookup.  A name is looked up by one
// background thread, one lookup at a time; its answer is kept for 10 s (a
// failure for 2 s), so a burst of connections costs one lookup and a dead
// name server cannot queue connections without end.
//
// lookup() and collect() belong to the loop's thread; the lookup thread
// shares only the request and the answer, behind a lock of its own, and
// tells the loop through wake_fd().
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace portfwd::relay_program {

class resolver {
 public:
  resolver(std::string host, std::uint16_t port);
  ~resolver();
  resolver(const resolver&) = delete;
  resolver& operator=(const resolver&) = delete;

  enum class answer { ready, pending, failed };
  // ready: `address` is set.  failed: `error` says why.  pending: a lookup is
  // under way; wait for wake_fd() and ask again.
  answer lookup(sockaddr_in& address, std::string& error);

  // -1 when the host is a literal (nothing to wait for).
  int wake_fd() const { return wake_fd_; }
  // Takes a finished lookup's answer; call when wake_fd() is readable.
  void collect();

 private:
  void run();

  using clock = std::chrono::steady_clock;
  const std::string host_;
  const std::uint16_t port_;
  std::optional<in_addr> literal_;
  int wake_fd_ = -1;

  // The loop's own view.
  std::optional<in_addr> cached_;
  std::string cached_error_;
  clock::time_point cached_until_{};
  bool in_flight_ = false;

  // Shared with the lookup thread.
  std::mutex lock_;
  std::condition_variable wanted_;
  bool request_ = false;
  bool stop_ = false;
  bool done_ = false;
  std::optional<in_addr> found_;
  std::string found_error_;
  std::thread thread_;
};

}  // namespace portfwd::relay_program
