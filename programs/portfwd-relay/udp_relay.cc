#include "udp_relay.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "event_loop.h"
#include "listen_socket.h"
#include "relay_log.h"
#include "resolver.h"

namespace portfwd::relay_program {
namespace {

using clock = std::chrono::steady_clock;

constexpr size_t kMaxPeers = 65536;
constexpr size_t kDatagramMax = 65536;
constexpr int kDatagramsPerWake = 64;
constexpr size_t kPendingPerPeer = 64;  // datagrams held while the remote name is looked up

std::uint64_t peer_key(const sockaddr_in& a) {
  return (static_cast<std::uint64_t>(a.sin_addr.s_addr) << 16) | a.sin_port;
}

std::string address_text(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

struct peer {
  sockaddr_in address{};
  int to_peer = -1;    // bound to the port, connected to the peer
  int to_remote = -1;  // connected to the remote host; -1 while its name is looked up
  std::uint32_t registered[2] = {0, 0};
  watch watches[2];
  clock::time_point last_heard{};
  std::list<peer*>::iterator in_order;  // place in the silence order, most recent first
  std::vector<std::string> pending;
};

class udp_loop {
 public:
  udp_loop(const relay_arguments& args, int listen_fd, size_t descriptor_limit)
      : args_(args),
        listen_fd_(listen_fd),
        names_(args.remote_host, args.remote_port),
        idle_(std::chrono::seconds(args.idle_seconds)),
        max_peers_(std::min(kMaxPeers, descriptor_limit > 64 ? (descriptor_limit - 32) / 2 : 16)),
        scratch_(kDatagramMax),
        target_(args.remote_host + ":" + std::to_string(args.remote_port)) {}

  int run() {
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) {
      log_now(std::string("epoll_create1 失败: ") + std::strerror(errno));
      return 1;
    }
    std::uint32_t listener_registered = 0, resolver_registered = 0;
    set_interest(epoll_fd_, listen_fd_, &listener_watch_, EPOLLIN, listener_registered);
    if (names_.wake_fd() >= 0)
      set_interest(epoll_fd_, names_.wake_fd(), &resolver_watch_, EPOLLIN, resolver_registered);
    std::vector<epoll_event> events(256);
    for (;;) {
      int n =
          ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), next_expiry_ms());
      if (n < 0 && errno != EINTR) {
        log_now(std::string("epoll_wait 失败: ") + std::strerror(errno));
        return 1;
      }
      for (int i = 0; i < n; ++i) dispatch(*static_cast<watch*>(events[i].data.ptr));
      graveyard_.clear();
      expire_silent();
    }
  }

 private:
  void dispatch(watch& w) {
    switch (w.what) {
      case watch::kind::listener:
        take_from_listener();
        break;
      case watch::kind::resolver:
        names_.collect();
        connect_waiting();
        break;
      case watch::kind::client:
        from_peer(static_cast<peer*>(w.owner));
        break;
      case watch::kind::backend:
        from_remote(static_cast<peer*>(w.owner));
        break;
      case watch::kind::lifeline:
        break;
    }
  }

  void take_from_listener() {
    for (int i = 0; i < kDatagramsPerWake; ++i) {
      sockaddr_in from{};
      char one_byte;
      iovec iov{&one_byte, 1};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      if (::recvmsg(listen_fd_, &msg, MSG_PEEK | MSG_DONTWAIT) < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        // An error queued on the socket (ICMP): it is consumed by the call.
        continue;
      }
      in_addr local{};
      local.s_addr = htonl(INADDR_ANY);
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
          local = reinterpret_cast<in_pktinfo*>(CMSG_DATA(c))->ipi_addr;
      peer* p = nullptr;
      if (args_.allowed && !args_.allowed->contains(ntohl(from.sin_addr.s_addr))) {
        log_event("range", "丢弃来自 " + address_text(from) + " 的数据报: 不在允许的地址范围内");
      } else {
        p = find_or_add(from, local);
      }
      ssize_t n = ::read(listen_fd_, scratch_.data(), scratch_.size());
      if (n >= 0 && p != nullptr) to_remote(p, scratch_.data(), static_cast<size_t>(n));
      send_early_arrivals(local);
    }
  }

  // One datagram per readiness event: the registration is level-triggered,
  // so a socket with more queued is reported again, and a lone exchange
  // costs no read that finds nothing.
  void from_peer(peer* p) {
    if (p->to_peer < 0) return;
    ssize_t n = ::read(p->to_peer, scratch_.data(), scratch_.size());
    if (n >= 0) to_remote(p, scratch_.data(), static_cast<size_t>(n));
  }

  void from_remote(peer* p) {
    if (p->to_remote < 0) return;
    ssize_t n = ::read(p->to_remote, scratch_.data(), scratch_.size());
    if (n < 0) {
      if (errno == ECONNREFUSED)
        log_event("refused", "目标 " + target_ + " 拒绝了数据报 (端口不可达)");
      return;
    }
    heard(p);
    if (::write(p->to_peer, scratch_.data(), static_cast<size_t>(n)) < 0 && errno != EAGAIN &&
        errno != ECONNREFUSED)
      log_event("send", "无法回送给 " + address_text(p->address) + ": " + std::strerror(errno));
  }

  void to_remote(peer* p, const char* data, size_t n) {
    heard(p);
    if (p->to_remote < 0) {
      if (p->pending.size() < kPendingPerPeer) p->pending.emplace_back(data, n);
      return;
    }
    if (::write(p->to_remote, data, n) < 0 && errno != EAGAIN && errno != ECONNREFUSED)
      log_event("send", "无法发送到 " + target_ + ": " + std::strerror(errno));
  }

  peer* find_or_add(const sockaddr_in& from, in_addr local) {
    auto it = peers_.find(peer_key(from));
    if (it != peers_.end()) return it->second.get();
    if (peers_.size() >= max_peers_) drop(order_.back());
    int fd = open_peer_socket(from, local);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && !order_.empty()) {
      drop(order_.back());
      fd = open_peer_socket(from, local);
    }
    if (fd < 0) {
      log_event("peer", "无法为 " + address_text(from) + " 建立套接字: " + std::strerror(errno));
      return nullptr;
    }
    auto owned = std::make_unique<peer>();
    peer* p = owned.get();
    p->address = from;
    p->to_peer = fd;
    p->watches[0] = {watch::kind::client, p};
    p->watches[1] = {watch::kind::backend, p};
    order_.push_front(p);
    p->in_order = order_.begin();
    p->last_heard = clock::now();
    peers_.emplace(peer_key(from), std::move(owned));
    set_interest(epoll_fd_, p->to_peer, &p->watches[0], EPOLLIN, p->registered[0]);
    if (!connect_remote(p)) return nullptr;
    reroute_early_arrivals(p);
    return p;
  }

  // Between its bind and its connect, a peer's socket takes datagrams from
  // any source (a bound address outranks the listener's wildcard).  Those
  // are sent on as their own senders', never as this peer's.
  void reroute_early_arrivals(peer* p) {
    for (int i = 0; i < kDatagramsPerWake; ++i) {
      sockaddr_in from{};
      char one_byte;
      iovec iov{&one_byte, 1};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      if (::recvmsg(p->to_peer, &msg, MSG_PEEK | MSG_DONTWAIT) < 0) return;
      if (peer_key(from) == peer_key(p->address)) return;  // from here on, all its own
      ssize_t n = ::read(p->to_peer, scratch_.data(), scratch_.size());
      if (n < 0) return;
      early_.push_back({from, std::string(scratch_.data(), static_cast<size_t>(n))});
    }
  }

  // The datagrams reroute_early_arrivals set aside, sent on as their senders'.
  void send_early_arrivals(in_addr local) {
    while (!early_.empty()) {
      auto [from, data] = std::move(early_.back());
      early_.pop_back();
      if (args_.allowed && !args_.allowed->contains(ntohl(from.sin_addr.s_addr))) continue;
      if (peer* other = find_or_add(from, local)) to_remote(other, data.data(), data.size());
    }
  }

  int open_peer_socket(const sockaddr_in& from, in_addr local) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in here{};
    here.sin_family = AF_INET;
    here.sin_port = htons(args_.listen_port);
    here.sin_addr = local;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&here), sizeof here) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
      int err = errno;
      ::close(fd);
      errno = err;
      return -1;
    }
    return fd;
  }

  // False when the peer had to be dropped.
  bool connect_remote(peer* p) {
    sockaddr_in address;
    std::string error;
    switch (names_.lookup(address, error)) {
      case resolver::answer::pending:
        waiting_.push_back(peer_key(p->address));
        return true;
      case resolver::answer::failed:
        log_event("resolve", error);
        drop(p);
        return false;
      case resolver::answer::ready:
        break;
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      fd = -1;
    }
    if (fd < 0) {
      log_event("socket", "无法连接 " + target_ + ": " + std::strerror(errno));
      drop(p);
      return false;
    }
    p->to_remote = fd;
    set_interest(epoll_fd_, fd, &p->watches[1], EPOLLIN, p->registered[1]);
    std::vector<std::string> pending;
    pending.swap(p->pending);
    for (const std::string& d : pending)
      if (::write(fd, d.data(), d.size()) < 0 && errno != EAGAIN && errno != ECONNREFUSED) break;
    return true;
  }

  void connect_waiting() {
    std::vector<std::uint64_t> waiting;
    waiting.swap(waiting_);
    for (std::uint64_t key : waiting) {
      auto it = peers_.find(key);
      if (it != peers_.end() && it->second->to_remote < 0) connect_remote(it->second.get());
    }
  }

  void heard(peer* p) {
    p->last_heard = clock::now();
    if (p->in_order != order_.begin()) order_.splice(order_.begin(), order_, p->in_order);
  }

  void drop(peer* p) {
    if (p->to_peer >= 0) ::close(p->to_peer);
    if (p->to_remote >= 0) ::close(p->to_remote);
    p->to_peer = p->to_remote = -1;
    order_.erase(p->in_order);
    auto it = peers_.find(peer_key(p->address));
    // Events for it may still follow in this round; it is freed after.
    graveyard_.push_back(std::move(it->second));
    peers_.erase(it);
  }

  int next_expiry_ms() const {
    if (order_.empty()) return -1;
    auto due = order_.back()->last_heard + idle_;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left) + 1;
  }

  void expire_silent() {
    auto now = clock::now();
    while (!order_.empty() && now - order_.back()->last_heard >= idle_) drop(order_.back());
  }

  const relay_arguments& args_;
  int listen_fd_;
  resolver names_;
  const clock::duration idle_;
  const size_t max_peers_;
  std::vector<char> scratch_;
  std::string target_;
  int epoll_fd_ = -1;
  watch listener_watch_{watch::kind::listener, nullptr};
  watch resolver_watch_{watch::kind::resolver, nullptr};
  std::unordered_map<std::uint64_t, std::unique_ptr<peer>> peers_;
  std::list<peer*> order_;
  std::vector<std::uint64_t> waiting_;
  std::vector<std::unique_ptr<peer>> graveyard_;
  std::vector<std::pair<sockaddr_in, std::string>> early_;
};

}  // namespace

int run_udp_relay(const relay_arguments& args) {
  listen_result listener = open_udp_listener(args);
  if (listener.fd < 0) {
    log_now(listener.failure);
    return listener.exit_status;
  }
  // Room for a burst of first datagrams from many peers at once.
  int room = 4 << 20;
  if (::setsockopt(listener.fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
    ::setsockopt(listener.fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  size_t limit = raise_descriptor_limit();
  udp_loop loop(args, listener.fd, limit);
  return loop.run();
}

}  // namespace portfwd::relay_program
