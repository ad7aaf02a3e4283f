#include "sys/name_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace portfwd {

struct pending_lookup {
  std::mutex lock;
  std::condition_variable done_signal;
  bool done = false;
  lookup_result result;
};

std::shared_ptr<pending_lookup> start_lookup(const std::string& host) {
  auto state = std::make_shared<pending_lookup>();
  in_addr literal{};
  if (::inet_pton(AF_INET, host.c_str(), &literal) == 1) {
    state->done = true;
    state->result.address = literal;
    return state;
  }
  std::thread([state, host] {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    std::lock_guard<std::mutex> l(state->lock);
    if (rc == 0 && found != nullptr)
      state->result.address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    else
      state->result.error = std::string("无法解析主机名: ") + ::gai_strerror(rc);
    if (found) ::freeaddrinfo(found);
    state->done = true;
    state->done_signal.notify_all();
  }).detach();
  return state;
}

lookup_result finish_lookup(pending_lookup& lookup,
                            std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> l(lookup.lock);
  if (!lookup.done_signal.wait_until(l, deadline, [&] { return lookup.done; })) {
    lookup_result timed_out;
    timed_out.error = "解析主机名超时";
    return timed_out;
  }
  return lookup.result;
}

}  // namespace portfwd
