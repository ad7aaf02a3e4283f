#include "sys/tcp_connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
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

}  // namespace

std::vector<connect_result> connect_all(const std::vector<connect_target>& targets,
                                        std::chrono::milliseconds timeout) {
  std::vector<connect_result> results(targets.size());
  std::vector<int> fds(targets.size(), -1);
  std::vector<clock::time_point> started(targets.size());
  // Names are looked up all at once, within the same deadline as the
  // connects, so one dead name server cannot stall the probes.
  clock::time_point deadline = clock::now() + timeout;
  std::vector<std::shared_ptr<pending_lookup>> lookups;
  for (const connect_target& t : targets) lookups.push_back(start_lookup(t.host));
  for (size_t i = 0; i < targets.size(); ++i) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    int port = std::atoi(targets[i].port.c_str());
    if (port <= 0 || port > 65535) {
      results[i].error = "无效的端口";
      continue;
    }
    addr.sin_port = htons(static_cast<uint16_t>(port));
    lookup_result found = finish_lookup(*lookups[i], deadline);
    if (!found.address) {
      results[i].error = found.error;
      continue;
    }
    addr.sin_addr = *found.address;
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
