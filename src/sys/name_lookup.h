// Looking up a host name's IPv4 address with the system's resolver, each in
// a thread of its own, within a deadline: a lookup still running then is
// abandoned (it finishes on its own, and what it finds is dropped), so one
// dead name server cannot stall the caller.  Takes no lock.
//
// The resolver itself is a seam: tests put a stand-in in its place (names
// that answer late, or never) before any lookup starts.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace portfwd {

struct pending_lookup;

struct lookup_result {
  std::optional<in_addr> address;
  std::string error;  // "无法解析主机名: ..." or "解析主机名超时", when none
};

// A descriptor that becomes readable each time one of the lookups started
// with it finishes, so a caller can wait for lookups and sockets together.
// It stays open while any of its lookups runs.
class lookup_wakeup {
 public:
  lookup_wakeup();
  ~lookup_wakeup();
  lookup_wakeup(const lookup_wakeup&) = delete;
  lookup_wakeup& operator=(const lookup_wakeup&) = delete;
  int fd() const { return fd_; }
  void drain();
  void signal();

 private:
  int fd_ = -1;
};

// Starts the lookup of `host` (an IPv4 literal answers at once).
std::shared_ptr<pending_lookup> start_lookup(const std::string& host,
                                             std::shared_ptr<lookup_wakeup> wakeup = nullptr);

// Whether the lookup has finished (without waiting).
bool lookup_finished(pending_lookup& lookup);

// The lookup's answer, waiting until the deadline at most.
lookup_result finish_lookup(pending_lookup& lookup, std::chrono::steady_clock::time_point deadline);

// The resolver lookups run: the system's (getaddrinfo, IPv4), or a test's.
// Set it before any lookup starts.
using name_resolver = lookup_result (*)(const std::string& host);
void set_name_resolver(name_resolver resolver);
lookup_result resolve_with_system(const std::string& host);

}  // namespace portfwd
