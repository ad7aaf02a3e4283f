/*
 * Finds the remote host's IPv4 address for new connections without blocking the loop. lookup
 * answers at once for a literal or a cached result; otherwise start forks a helper that runs
 * run_resolver_helper and answers over a sequenced-packet socket pair. The loop then calls collect
 * on the channel's event, or expire past the deadline. Both end in finish, which drops the channel
 * and caches the result for later lookup calls.
 */
#include "resolver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sys/net_text.h"

extern char** environ;

namespace portfwd::relay_program {
namespace {

constexpr auto kAnswerKeptFor = std::chrono::seconds(10);
constexpr auto kFailureKeptFor = std::chrono::seconds(2);
constexpr auto kLookupLimit = std::chrono::seconds(10);
// The descriptor the helper answers on; start places its end of the pair there before exec.
constexpr int kHelperChannel = 3;

// Answers on the channel: "A" and the four address bytes, or "E" and the
// failure text.
constexpr size_t kAnswerMax = 512;

}  // namespace

// Sends only the first IPv4 address getaddrinfo returns; a failure text is cut to kAnswerMax so it
// fits in one recv into the relay's buffer of the same size.
int run_resolver_helper(const char* host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host, nullptr, &hints, &list);
  std::string answer;
  if (rc == 0 && list != nullptr) {
    in_addr a = reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr;
    answer.assign(1, 'A');
    answer.append(reinterpret_cast<const char*>(&a), sizeof a);
  } else {
    answer = std::string("E") + "无法解析主机名 " + host + ": " +
             (rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
    answer.resize(std::min(answer.size(), kAnswerMax));
  }
  if (list) ::freeaddrinfo(list);
  // The relay may have gone meanwhile: then nobody hears it.
  return ::send(kHelperChannel, answer.data(), answer.size(), MSG_NOSIGNAL) < 0 ? 1 : 0;
}

resolver::resolver(std::string host, std::uint16_t port, int epoll_fd, watch_token token)
    : host_(std::move(host)), port_(port), epoll_fd_(epoll_fd), token_(token) {
  literal_ = parse_ipv4_text(host_);
}

resolver::~resolver() {
  if (channel_ >= 0) ::close(channel_);
}

// The port is filled on every call, so a ready answer always carries it. A failed start has
// already cached its error through finish, so that error is returned now and again for the next 2
// s.
resolver::answer resolver::lookup(sockaddr_in& address, std::string& error) {
  address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  if (literal_) {
    address.sin_addr = *literal_;
    return answer::ready;
  }
  if (clock::now() < cached_until_) {
    if (cached_) {
      address.sin_addr = *cached_;
      return answer::ready;
    }
    error = cached_error_;
    return answer::failed;
  }
  if (channel_ < 0) start();
  if (channel_ < 0) {
    error = cached_error_;
    return answer::failed;
  }
  return answer::pending;
}

void resolver::start() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
    finish(std::nullopt, std::string("无法解析主机名 ") + host_ + ": " + std::strerror(errno));
    return;
  }
  // Everything the two children need is made before the fork: after it they
  // call only async-signal-safe functions.
  std::string name = kResolverHelperName;
  std::string host = host_;
  char* argv[] = {name.data(), host.data(), nullptr};
  int helper_end = pair[1];
  pid_t middle = ::fork();
  if (middle == 0) {
    pid_t helper = ::vfork();
    if (helper == 0) {
      // dup2 onto the same descriptor would leave its close-on-exec flag set, so when the pair's
      // end already is 3, only the flag is cleared.
      if (helper_end == kHelperChannel)
        ::fcntl(kHelperChannel, F_SETFD, 0);
      else
        ::dup2(helper_end, kHelperChannel);
      ::execve("/proc/self/exe", argv, environ);
      ::_exit(127);
    }
    ::_exit(helper < 0 ? 1 : 0);
  }
  // errno is saved before close can change it.
  int err = errno;
  ::close(helper_end);
  if (middle < 0) {
    ::close(pair[0]);
    finish(std::nullopt, std::string("无法解析主机名 ") + host_ + ": " + std::strerror(err));
    return;
  }
  // The middle process read nothing, so reaping it adds nothing to the
  // counters; the helper is now init's.
  while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  channel_ = pair[0];
  started_ = clock::now();
  set_interest(epoll_fd_, channel_, token_, EPOLLIN, registered_);
}

void resolver::collect() {
  if (channel_ < 0) return;
  char buf[kAnswerMax];
  ssize_t n = ::recv(channel_, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  // A zero-length read means the helper's end closed without an answer. Like a malformed packet,
  // it falls to the last branch and fails the lookup.
  if (n > 0 && buf[0] == 'A' && n == 1 + static_cast<ssize_t>(sizeof(in_addr))) {
    in_addr a;
    std::memcpy(&a, buf + 1, sizeof a);
    finish(a, {});
  } else if (n > 1 && buf[0] == 'E') {
    finish(std::nullopt, std::string(buf + 1, static_cast<size_t>(n - 1)));
  } else {
    finish(std::nullopt, "无法解析主机名 " + host_ + ": 查询进程没有回答");
  }
}

std::optional<resolver::clock::time_point> resolver::deadline() const {
  if (channel_ < 0) return std::nullopt;
  return started_ + kLookupLimit;
}

bool resolver::expire(clock::time_point now) {
  if (channel_ < 0 || now < started_ + kLookupLimit) return false;
  finish(std::nullopt, "解析主机名 " + host_ + " 超时");
  return true;
}

void resolver::finish(std::optional<in_addr> found, std::string error) {
  // The channel leaves the epoll set before it is closed, so no event can arrive under the token
  // for a dead descriptor.
  if (channel_ >= 0) {
    set_interest(epoll_fd_, channel_, token_, 0, registered_);
    ::close(channel_);
    channel_ = -1;
  }
  cached_ = found;
  cached_error_ = std::move(error);
  // Until cached_until_, lookup answers from this result without starting a new helper.
  cached_until_ = clock::now() + (found ? kAnswerKeptFor : kFailureKeptFor);
}

}  // namespace portfwd::relay_program
