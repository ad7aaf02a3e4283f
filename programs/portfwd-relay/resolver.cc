#include "resolver.h"

#include <netdb.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sys/net_text.h"

namespace portfwd::relay_program {
namespace {

constexpr auto kAnswerKeptFor = std::chrono::seconds(10);
constexpr auto kFailureKeptFor = std::chrono::seconds(2);

}  // namespace

resolver::resolver(std::string host, std::uint16_t port) : host_(std::move(host)), port_(port) {
  literal_ = parse_ipv4_text(host_);
  if (literal_) return;
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  thread_ = std::thread([this] { run(); });
}

resolver::~resolver() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> l(lock_);
      stop_ = true;
    }
    wanted_.notify_all();
    thread_.join();
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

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
  if (!in_flight_) {
    in_flight_ = true;
    {
      std::lock_guard<std::mutex> l(lock_);
      request_ = true;
    }
    wanted_.notify_one();
  }
  return answer::pending;
}

void resolver::collect() {
  std::uint64_t n;
  while (::read(wake_fd_, &n, sizeof n) < 0 && errno == EINTR) {
  }
  std::lock_guard<std::mutex> l(lock_);
  if (!done_) return;
  done_ = false;
  in_flight_ = false;
  cached_ = found_;
  cached_error_ = found_error_;
  cached_until_ = clock::now() + (found_ ? kAnswerKeptFor : kFailureKeptFor);
}

void resolver::run() {
  for (;;) {
    {
      std::unique_lock<std::mutex> l(lock_);
      wanted_.wait(l, [this] { return request_ || stop_; });
      if (stop_) return;
      request_ = false;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host_.c_str(), nullptr, &hints, &list);
    std::optional<in_addr> address;
    std::string error;
    if (rc == 0 && list != nullptr)
      address = reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr;
    else
      error = std::string("无法解析主机名 ") + host_ + ": " +
              (rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
    if (list) ::freeaddrinfo(list);
    {
      std::lock_guard<std::mutex> l(lock_);
      found_ = address;
      found_error_ = error;
      done_ = true;
    }
    std::uint64_t one = 1;
    while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace portfwd::relay_program
