/*
 * Resolves a host name to one IPv4 address off the caller's thread. start_lookup answers a dotted
 * literal at once; otherwise it starts a detached thread that runs the current resolver. That
 * thread stores the result in a shared pending_lookup and signals an optional eventfd. Callers can
 * poll with lookup_finished, wait up to a deadline with finish_lookup, or watch the eventfd. The
 * resolver can be swapped through an atomic function pointer.
 */
#include "sys/name_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace portfwd {
namespace {

std::atomic<name_resolver> current_resolver{resolve_with_system};

}  // namespace

struct pending_lookup {
  std::mutex lock;
  std::condition_variable done_signal;
  bool done = false;
  lookup_result result;
};

// If eventfd fails, fd_ is -1, and signal and drain then do nothing.
lookup_wakeup::lookup_wakeup() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

lookup_wakeup::~lookup_wakeup() {
  if (fd_ >= 0) ::close(fd_);
}

void lookup_wakeup::drain() {
  std::uint64_t n;
  // One non-blocking read empties the counter; with nothing pending it fails with EAGAIN and the
  // loop ends.
  while (fd_ >= 0 && ::read(fd_, &n, sizeof n) < 0 && errno == EINTR) {
  }
}

void lookup_wakeup::signal() {
  std::uint64_t one = 1;
  while (fd_ >= 0 && ::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

lookup_result resolve_with_system(const std::string& host) {
  lookup_result result;
  addrinfo hints{};
  // Limited to AF_INET, so the first result is a sockaddr_in.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc == 0 && found != nullptr)
    result.address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
  else
    result.error = std::string("无法解析主机名: ") + ::gai_strerror(rc);
  if (found) ::freeaddrinfo(found);
  return result;
}

void set_name_resolver(name_resolver resolver) { current_resolver = resolver; }

std::shared_ptr<pending_lookup> start_lookup(const std::string& host,
                                             std::shared_ptr<lookup_wakeup> wakeup) {
  // Shared, so the detached thread can outlive a caller that gives up on the lookup.
  auto state = std::make_shared<pending_lookup>();
  in_addr literal{};
  if (::inet_pton(AF_INET, host.c_str(), &literal) == 1) {
    state->done = true;
    state->result.address = literal;
    if (wakeup) wakeup->signal();
    return state;
  }
  // Read once here, so swapping the resolver during a lookup does not affect this one.
  name_resolver resolve = current_resolver.load();
  std::thread([state, host, resolve, wakeup] {
    lookup_result found = resolve(host);
    {
      std::lock_guard<std::mutex> l(state->lock);
      state->result = std::move(found);
      state->done = true;
    }
    state->done_signal.notify_all();
    // The wake-up lives as long as this thread holds it, so a late answer
    // never writes to a closed (or reused) descriptor.
    if (wakeup) wakeup->signal();
  }).detach();
  return state;
}

bool lookup_finished(pending_lookup& lookup) {
  std::lock_guard<std::mutex> l(lookup.lock);
  return lookup.done;
}

lookup_result finish_lookup(pending_lookup& lookup,
                            std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> l(lookup.lock);
  // On a timeout the thread keeps running, and its later answer is still stored in the shared
  // state.
  if (!lookup.done_signal.wait_until(l, deadline, [&] { return lookup.done; })) {
    lookup_result timed_out;
    timed_out.error = "解析主机名超时";
    return timed_out;
  }
  // A copy is returned, so a later call can return the same result again.
  return lookup.result;
}

}  // namespace portfwd
