/*
 * Tests whether each target accepts a TCP connection within one shared deadline and measures how
 * long each connect took. connect_all starts every name lookup at once, then loops: a finished
 * lookup moves its target to a non-blocking connect, and poll waits on the connecting sockets,
 * plus the shared wakeup descriptor while any lookup still runs. Each attempt moves from
 * looking_up through connecting to done, and its socket is closed as it reaches done.
 */
#include "sys/tcp_connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "sys/name_lookup.h"

namespace portfwd {
namespace {

using clock = std::chrono::steady_clock;

enum class stage { looking_up, connecting, done };

// One per target; fd is held only in the connecting stage, and started marks when connect was
// issued.
struct attempt {
  stage now = stage::looking_up;
  std::shared_ptr<pending_lookup> lookup;
  std::uint16_t port = 0;
  int fd = -1;
  clock::time_point started{};
};

// Starts the connect of a target whose address is known.
void begin_connect(attempt& a, in_addr address, connect_result& result) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(a.port);
  addr.sin_addr = address;
  // Set first so that a failure to create the socket or to connect also ends the attempt.
  a.now = stage::done;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    result.error = std::strerror(errno);
    return;
  }
  a.started = clock::now();
  // A non-blocking connect can complete at once; then the time is recorded and the socket closed
  // without any poll.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    result.elapsed = clock::now() - a.started;
    ::close(fd);
    return;
  }
  if (errno != EINPROGRESS) {
    result.error = std::strerror(errno);
    ::close(fd);
    return;
  }
  a.fd = fd;
  a.now = stage::connecting;
}

}  // namespace

std::vector<connect_result> connect_all(const std::vector<connect_target>& targets,
                                        std::chrono::milliseconds timeout) {
  std::vector<connect_result> results(targets.size());
  std::vector<attempt> attempts(targets.size());
  // Every name is looked up at once, and each target connects as soon as its
  // own name is known, so one slow name server holds up no other target.
  clock::time_point deadline = clock::now() + timeout;
  auto wakeup = std::make_shared<lookup_wakeup>();
  for (size_t i = 0; i < targets.size(); ++i) {
    // atoi reads the leading digits and gives 0 for text that does not start with one, which the
    // range check then refuses.
    int port = std::atoi(targets[i].port.c_str());
    if (port <= 0 || port > 65535) {
      results[i].error = "无效的端口";
      attempts[i].now = stage::done;
      continue;
    }
    attempts[i].port = static_cast<std::uint16_t>(port);
    attempts[i].lookup = start_lookup(targets[i].host, wakeup);
  }
  for (;;) {
    // Cleared before the checks, so a lookup that finishes after this point still leaves the
    // descriptor readable for the poll below.
    wakeup->drain();
    bool looking = false;
    std::vector<pollfd> waiting;
    std::vector<size_t> index;
    for (size_t i = 0; i < attempts.size(); ++i) {
      attempt& a = attempts[i];
      if (a.now == stage::looking_up) {
        if (!lookup_finished(*a.lookup)) {
          looking = true;
          continue;
        }
        lookup_result found = finish_lookup(*a.lookup, deadline);
        if (!found.address) {
          results[i].error = found.error;
          a.now = stage::done;
          continue;
        }
        begin_connect(a, *found.address, results[i]);
      }
      if (a.now == stage::connecting) {
        waiting.push_back({a.fd, POLLOUT, 0});
        index.push_back(i);
      }
    }
    if (waiting.empty() && !looking) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) {
      for (size_t i = 0; i < attempts.size(); ++i) {
        attempt& a = attempts[i];
        if (a.now == stage::looking_up) results[i].error = "解析主机名超时";
        if (a.now == stage::connecting) {
          results[i].error = "连接超时";
          ::close(a.fd);
        }
        a.now = stage::done;
      }
      break;
    }
    if (looking) waiting.push_back({wakeup->fd(), POLLIN, 0});
    // duration_cast truncates toward zero, so 1 ms is added to keep poll from waking just before
    // the deadline; the next pass then sees left <= 0.
    int n = ::poll(waiting.data(), waiting.size(), static_cast<int>(left.count()) + 1);
    if (n < 0 && errno == EINTR) continue;
    clock::time_point now = clock::now();
    for (size_t k = 0; k < index.size(); ++k) {
      // Only the connecting sockets are checked here; the wakeup descriptor, appended last, is
      // drained on the next pass.
      if (waiting[k].revents == 0) continue;
      attempt& a = attempts[index[k]];
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(a.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err == 0)
        results[index[k]].elapsed = now - a.started;
      else
        results[index[k]].error = std::strerror(err);
      ::close(a.fd);
      a.fd = -1;
      a.now = stage::done;
    }
  }
  return results;
}

}  // namespace portfwd
