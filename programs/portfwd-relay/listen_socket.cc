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
// While a relay being replaced still holds the port (its handover not open
// yet), the retries go on this long in all.
constexpr auto kLongestWait = std::chrono::seconds(3);
constexpr auto kRecheck = std::chrono::milliseconds(100);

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
// another reason, or the port stays in use for the retry window.  When the
// window has passed and `wait_longer()` says the holder is about to let go,
// the window goes on, asked again every kRecheck, up to kLongestWait.
template <typename Attempt, typename WaitLonger>
int with_in_use_retry(Attempt attempt, WaitLonger wait_longer) {
  auto started = std::chrono::steady_clock::now();
  auto deadline = started + kInUseRetry;
  for (;;) {
    int err = attempt();
    if (err != EADDRINUSE) return err;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      if (now - started >= kLongestWait || !wait_longer()) return err;
      deadline = now + kRecheck;
    }
    std::this_thread::sleep_for(kRetryStep);
  }
}

}  // namespace

listen_result open_tcp_listener(const relay_arguments& args,
                                int (*take_over)(const relay_arguments&),
                                bool (*relay_remains)()) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed(args, "创建套接字", errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = listen_address(args);
  int taken = -1;
  int err = with_in_use_retry(
      [&] {
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return 0;
        int e = errno;
        if (e == EADDRINUSE && take_over && (taken = take_over(args)) >= 0) return 0;
        return e;
      },
      [&] { return take_over && relay_remains && relay_remains(); });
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
      [&] { return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno; },
      [] { return false; });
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
