#include "listen_socket.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "sys/listen_exit.h"

namespace portfwd::relay_program {
namespace {

constexpr auto kInUseRetry = std::chrono::milliseconds(200);
constexpr auto kRetryStep = std::chrono::milliseconds(10);

sockaddr_in listen_address(const relay_arguments& args) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(args.listen_port);
  a.sin_addr.s_addr = args.bind_address ? args.bind_address->s_addr : htonl(INADDR_ANY);
  return a;
}

std::string where(const relay_arguments& args) {
  char text[INET_ADDRSTRLEN] = "0.0.0.0";
  if (args.bind_address) ::inet_ntop(AF_INET, &*args.bind_address, text, sizeof text);
  return std::string(text) + ":" + std::to_string(args.listen_port);
}

listen_result failed(const relay_arguments& args, const char* what, int err) {
  listen_result r;
  r.exit_status = listen_exit_for_errno(err);
  r.failure = std::string(what) + " " + where(args) + " 失败: " + std::strerror(err);
  return r;
}

// Runs `attempt` (which answers 0 or an errno) until it succeeds, fails for
// another reason, or the port stays in use for the retry window.
template <typename Attempt>
int with_in_use_retry(Attempt attempt) {
  auto deadline = std::chrono::steady_clock::now() + kInUseRetry;
  for (;;) {
    int err = attempt();
    if (err != EADDRINUSE || std::chrono::steady_clock::now() >= deadline) return err;
    std::this_thread::sleep_for(kRetryStep);
  }
}

}  // namespace

listen_result open_tcp_listener(const relay_arguments& args,
                                int (*take_over)(const relay_arguments&)) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed(args, "创建套接字", errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = listen_address(args);
  int taken = -1;
  int err = with_in_use_retry([&] {
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return 0;
    int e = errno;
    if (e == EADDRINUSE && take_over && (taken = take_over(args)) >= 0) return 0;
    return e;
  });
  if (taken >= 0) {
    ::close(fd);
    listen_result r;
    r.fd = taken;
    return r;
  }
  if (err != 0) {
    ::close(fd);
    return failed(args, "监听", err);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    err = errno;
    ::close(fd);
    return failed(args, "监听", err);
  }
  listen_result r;
  r.fd = fd;
  return r;
}

listen_result open_udp_listener(const relay_arguments& args) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed(args, "创建套接字", errno);
  sockaddr_in a = listen_address(args);
  int err = with_in_use_retry(
      [&] { return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno; });
  if (err != 0) {
    ::close(fd);
    return failed(args, "监听", err);
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  listen_result r;
  r.fd = fd;
  return r;
}

}  // namespace portfwd::relay_program
