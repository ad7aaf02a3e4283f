#include "sys/tcp_connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace portfwd {
namespace {

using clock = std::chrono::steady_clock;

// One name being looked up in a thread of its own.  The waiter gives up at
// its deadline; the thread then finishes on its own and the state dies with
// the last of the two.
struct lookup_state {
  std::mutex lock;
  std::condition_variable done_signal;
  bool done = false;
  bool found = false;
  in_addr address{};
  std::string error;
};

std::shared_ptr<lookup_state> start_lookup(const std::string& host) {
  auto state = std::make_shared<lookup_state>();
  std::thread([state, host] {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    std::lock_guard<std::mutex> l(state->lock);
    if (rc == 0 && found != nullptr) {
      state->found = true;
      state->address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    } else {
      state->error = std::string("无法解析主机名: ") + ::gai_strerror(rc);
    }
    if (found) ::freeaddrinfo(found);
    state->done = true;
    state->done_signal.notify_all();
  }).detach();
  return state;
}

// The lookup's answer by the deadline; the failure text otherwise.
bool finish_lookup(lookup_state& state, clock::time_point deadline, in_addr& out,
                   std::string& error) {
  std::unique_lock<std::mutex> l(state.lock);
  if (!state.done_signal.wait_until(l, deadline, [&] { return state.done; })) {
    error = "解析主机名超时";
    return false;
  }
  if (!state.found) {
    error = state.error;
    return false;
  }
  out = state.address;
  return true;
}

}  // namespace

std::vector<connect_result> connect_all(const std::vector<connect_target>& targets,
                                        std::chrono::milliseconds timeout) {
  std::vector<connect_result> results(targets.size());
  std::vector<int> fds(targets.size(), -1);
  std::vector<clock::time_point> started(targets.size());
  // Names are looked up all at once, within the same deadline as the
  // connects, so one dead name server cannot stall the probes.
  clock::time_point deadline = clock::now() + timeout;
  std::vector<std::shared_ptr<lookup_state>> lookups(targets.size());
  std::vector<in_addr> literal(targets.size());
  for (size_t i = 0; i < targets.size(); ++i)
    if (::inet_pton(AF_INET, targets[i].host.c_str(), &literal[i]) != 1)
      lookups[i] = start_lookup(targets[i].host);
  for (size_t i = 0; i < targets.size(); ++i) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    int port = std::atoi(targets[i].port.c_str());
    if (port <= 0 || port > 65535) {
      results[i].error = "无效的端口";
      continue;
    }
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr = literal[i];
    if (lookups[i] && !finish_lookup(*lookups[i], deadline, addr.sin_addr, results[i].error))
      continue;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      results[i].error = std::strerror(errno);
      continue;
    }
    started[i] = clock::now();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      results[i].elapsed = clock::now() - started[i];
      ::close(fd);
      continue;
    }
    if (errno != EINPROGRESS) {
      results[i].error = std::strerror(errno);
      ::close(fd);
      continue;
    }
    fds[i] = fd;
  }
  for (;;) {
    std::vector<pollfd> waiting;
    std::vector<size_t> index;
    for (size_t i = 0; i < fds.size(); ++i)
      if (fds[i] >= 0) {
        waiting.push_back({fds[i], POLLOUT, 0});
        index.push_back(i);
      }
    if (waiting.empty()) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) {
      for (size_t i : index) {
        results[i].error = "连接超时";
        ::close(fds[i]);
        fds[i] = -1;
      }
      break;
    }
    int n = ::poll(waiting.data(), waiting.size(), static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    clock::time_point now = clock::now();
    for (size_t k = 0; k < waiting.size(); ++k) {
      if (waiting[k].revents == 0) continue;
      size_t i = index[k];
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fds[i], SOL_SOCKET, SO_ERROR, &err, &len);
      if (err == 0)
        results[i].elapsed = now - started[i];
      else
        results[i].error = std::strerror(err);
      ::close(fds[i]);
      fds[i] = -1;
    }
  }
  return results;
}

}  // namespace portfwd
