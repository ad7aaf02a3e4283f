#include "udp_relay.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "event_loop.h"
#include "listen_socket.h"
#include "relay_log.h"
#include "resolver.h"
#include "slot_table.h"

namespace portfwd::relay_program {
namespace {

using clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kMaxPeers = 65536;
constexpr size_t kDatagramMax = 65536;
constexpr int kDatagramsPerWake = 64;
constexpr size_t kHeldPerPeer = 64;        // datagrams held while the remote name is looked up
constexpr size_t kHeldMax = 4 << 20;       // ... bytes, for all peers together
constexpr auto kSettleAfter = 50ms;        // a peer socket read empty this long after its connect
constexpr int kSocketAttempts = 3;         // for a new peer's sockets, evicting between them

std::uint64_t peer_key(const sockaddr_in& a) {
  return (static_cast<std::uint64_t>(a.sin_addr.s_addr) << 16) | a.sin_port;
}

std::string address_text(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

bool out_of_resources(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

struct peer {
  sockaddr_in address{};
  in_addr local{};     // the address the peer sent to
  int to_peer = -1;    // bound to the port, connected to the peer
  int to_remote = -1;  // connected to the remote host; -1 while its name is looked up
  std::uint32_t registered[2] = {0, 0};
  clock::time_point last_heard{};
  clock::time_point connected_at{};
  bool settled = false;  // from now on everything queued on to_peer is its own
  bool dropped = false;
  std::vector<std::string> held;
};

enum peer_list : size_t {
  kBySilence,  // every live peer, heard most recently first
  kWaiting,    // waiting for the remote name
  kDropped,    // dropped in this pass, freed at its end
  kListCount
};
using peer_table = slot_table<peer, kListCount>;

// The source of the next datagram queued on `fd` (and the local address it
// was sent to, when asked), without taking it; false when none is queued.
bool peek_source(int fd, sockaddr_in& from, in_addr* local) {
  char one_byte;
  iovec iov{&one_byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (local) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  for (;;) {
    if (::recvmsg(fd, &msg, MSG_PEEK | MSG_DONTWAIT) >= 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    // An error queued on the socket (ICMP) was consumed by the call.
  }
  if (local) {
    local->s_addr = htonl(INADDR_ANY);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
        *local = reinterpret_cast<in_pktinfo*>(CMSG_DATA(c))->ipi_addr;
  }
  return true;
}

class udp_loop {
 public:
  udp_loop(const relay_arguments& args, int listen_fd, size_t descriptor_limit)
      : args_(args),
        listen_fd_(listen_fd),
        idle_(std::chrono::seconds(args.idle_seconds)),
        max_peers_(std::min(kMaxPeers, descriptor_limit > 64 ? (descriptor_limit - 32) / 2 : 16)),
        scratch_(kDatagramMax),
        target_(args.remote_host + ":" + std::to_string(args.remote_port)) {}

  ~udp_loop() {
    for (std::uint32_t i = 0; i < peers_.capacity(); ++i)
      if (peers_.live(i)) drop(peers_.handle_of(i));
    free_dropped();
    names_.reset();
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
  }

  udp_loop(const udp_loop&) = delete;
  udp_loop& operator=(const udp_loop&) = delete;

  int run() {
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) {
      log_now(std::string("epoll_create1 失败: ") + std::strerror(errno));
      return 1;
    }
    names_.emplace(args_.remote_host, args_.remote_port, epoll_fd_,
                   watch_token{watch_kind::resolver, {}});
    std::uint32_t listener_registered = 0;
    set_interest(epoll_fd_, listen_fd_, {watch_kind::listener, {}}, EPOLLIN, listener_registered);
    std::vector<epoll_event> events(256);
    for (;;) {
      int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()),
                           next_timeout());
      if (n < 0 && errno != EINTR) {
        log_now(std::string("epoll_wait 失败: ") + std::strerror(errno));
        return 1;
      }
      for (int i = 0; i < n; ++i) dispatch(unpack_token(events[i].data.u64));
      auto now = clock::now();
      if (names_->expire(now)) connect_waiting();
      expire_silent(now);
      free_dropped();
    }
  }

 private:
  void dispatch(watch_token t) {
    switch (t.kind) {
      case watch_kind::listener:
        take_from_listener();
        break;
      case watch_kind::resolver:
        names_->collect();
        connect_waiting();
        break;
      case watch_kind::client:
        from_peer(t.handle);
        break;
      case watch_kind::backend:
        from_remote(t.handle);
        break;
      default:
        break;
    }
  }

  int next_timeout() {
    int t = -1;
    if (!peers_.empty(kBySilence))
      t = sooner_timeout(t, peers_.at(peers_.last(kBySilence)).last_heard + idle_);
    if (auto d = names_->deadline()) t = sooner_timeout(t, *d);
    return t;
  }

  bool allowed(const sockaddr_in& from) {
    if (!args_.allowed || args_.allowed->contains(ntohl(from.sin_addr.s_addr))) return true;
    log_event("range", "丢弃来自 " + address_text(from) + " 的数据报: 不在允许的地址范围内");
    return false;
  }

  void take_from_listener() {
    for (int i = 0; i < kDatagramsPerWake; ++i) {
      sockaddr_in from{};
      in_addr local{};
      if (!peek_source(listen_fd_, from, &local)) return;
      slot_handle h = allowed(from) ? find_or_add(from, local) : slot_handle{};
      ssize_t n = ::read(listen_fd_, scratch_.data(), scratch_.size());
      if (n >= 0 && h.valid()) to_remote(h, scratch_.data(), static_cast<size_t>(n));
    }
  }

  // A settled socket gives one datagram per readiness event: the
  // registration is level-triggered, so a socket with more queued is
  // reported again, and a lone exchange costs no read that finds nothing.
  // An unsettled one is read empty, each datagram's source checked.
  void from_peer(slot_handle h) {
    peer* p = peers_.find(h);
    if (!p || p->dropped) return;
    if (p->settled) {
      ssize_t n = ::read(p->to_peer, scratch_.data(), scratch_.size());
      if (n >= 0) to_remote(h, scratch_.data(), static_cast<size_t>(n));
      return;
    }
    for (int i = 0; i < kDatagramsPerWake; ++i) {
      p = peers_.find(h);
      if (!p || p->dropped) return;
      sockaddr_in from{};
      if (!peek_source(p->to_peer, from, nullptr)) {
        if (clock::now() - p->connected_at >= kSettleAfter) p->settled = true;
        return;
      }
      ssize_t n = ::read(p->to_peer, scratch_.data(), scratch_.size());
      if (n < 0) continue;
      if (peer_key(from) == peer_key(p->address)) {
        to_remote(h, scratch_.data(), static_cast<size_t>(n));
        continue;
      }
      // Another source's datagram that reached this socket before its
      // connect: it goes on as its own sender's.
      if (!allowed(from)) continue;
      in_addr local = p->local;
      std::string data(scratch_.data(), static_cast<size_t>(n));
      slot_handle other = find_or_add(from, local);
      if (other.valid()) to_remote(other, data.data(), data.size());
    }
  }

  void from_remote(slot_handle h) {
    peer* p = peers_.find(h);
    if (!p || p->dropped || p->to_remote < 0) return;
    ssize_t n = ::read(p->to_remote, scratch_.data(), scratch_.size());
    if (n < 0) {
      if (errno == ECONNREFUSED)
        log_event("refused", "目标 " + target_ + " 拒绝了数据报 (端口不可达)");
      return;
    }
    heard(h);
    if (::write(p->to_peer, scratch_.data(), static_cast<size_t>(n)) < 0 && errno != EAGAIN &&
        errno != ECONNREFUSED)
      log_event("send", "无法回送给 " + address_text(p->address) + ": " + std::strerror(errno));
  }

  void to_remote(slot_handle h, const char* data, size_t n) {
    peer* p = peers_.find(h);
    if (!p || p->dropped) return;
    heard(h);
    if (p->to_remote < 0) {
      if (p->held.size() < kHeldPerPeer && held_bytes_ + n <= kHeldMax) {
        p->held.emplace_back(data, n);
        held_bytes_ += n;
      }
      return;
    }
    if (::write(p->to_remote, data, n) < 0 && errno != EAGAIN && errno != ECONNREFUSED)
      log_event("send", "无法发送到 " + target_ + ": " + std::strerror(errno));
  }

  // The longest-silent peer other than `keep` makes room; false when there
  // is none.
  bool evict_one(slot_handle keep = {}) {
    std::uint32_t i = peers_.last(kBySilence);
    if (i != peer_table::kNone && peers_.handle_of(i) == keep) i = peers_.prev(kBySilence, i);
    if (i == peer_table::kNone) return false;
    drop(peers_.handle_of(i));
    return true;
  }

  slot_handle find_or_add(const sockaddr_in& from, in_addr local) {
    auto it = by_address_.find(peer_key(from));
    if (it != by_address_.end()) return it->second;
    if (by_address_.size() >= max_peers_) evict_one();
    int fd = -1;
    for (int attempt = 0; attempt < kSocketAttempts; ++attempt) {
      fd = open_peer_socket(from, local);
      if (fd >= 0 || !out_of_resources(errno) || !evict_one()) break;
    }
    if (fd < 0) {
      log_event("peer", "无法为 " + address_text(from) + " 建立套接字: " + std::strerror(errno));
      return {};
    }
    slot_handle h = peers_.add();
    peer& p = *peers_.find(h);
    p.address = from;
    p.local = local;
    p.to_peer = fd;
    p.last_heard = p.connected_at = clock::now();
    peers_.push_front(kBySilence, h.index);
    by_address_.emplace(peer_key(from), h);
    set_interest(epoll_fd_, p.to_peer, {watch_kind::client, h}, EPOLLIN, p.registered[0]);
    if (!connect_remote(h)) return {};
    return h;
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

  // A socket connected to the remote host; -1 with errno set.
  static int open_remote_socket(const sockaddr_in& address) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      int err = errno;
      ::close(fd);
      errno = err;
      return -1;
    }
    return fd;
  }

  // False when the peer had to be dropped.
  bool connect_remote(slot_handle h) {
    sockaddr_in address;
    std::string error;
    switch (names_->lookup(address, error)) {
      case resolver::answer::pending:
        if (!peers_.on(kWaiting, h.index)) peers_.push_back(kWaiting, h.index);
        return true;
      case resolver::answer::failed:
        log_event("resolve", error);
        drop(h);
        return false;
      case resolver::answer::ready:
        break;
    }
    int fd = -1;
    for (int attempt = 0; attempt < kSocketAttempts; ++attempt) {
      fd = open_remote_socket(address);
      // Out of descriptors, or of local ports (EAGAIN): the peer silent
      // longest gives its sockets up.
      if (fd >= 0 || !(out_of_resources(errno) || errno == EAGAIN || errno == EADDRNOTAVAIL) ||
          !evict_one(h))
        break;
    }
    if (fd < 0) {
      log_event("socket", "无法连接 " + target_ + ": " + std::strerror(errno));
      drop(h);
      return false;
    }
    peer& p = *peers_.find(h);
    p.to_remote = fd;
    set_interest(epoll_fd_, fd, {watch_kind::backend, h}, EPOLLIN, p.registered[1]);
    std::vector<std::string> held;
    held.swap(p.held);
    for (const std::string& d : held) {
      held_bytes_ -= d.size();
      if (::write(fd, d.data(), d.size()) < 0 && errno != EAGAIN && errno != ECONNREFUSED) break;
    }
    return true;
  }

  void connect_waiting() {
    for (slot_handle h : peers_.take(kWaiting))
      if (peer* p = peers_.find(h); p && !p->dropped && p->to_remote < 0) connect_remote(h);
  }

  void heard(slot_handle h) {
    peers_.find(h)->last_heard = clock::now();
    if (peers_.first(kBySilence) != h.index) peers_.move_to_front(kBySilence, h.index);
  }

  // Closes the peer's sockets and takes it off every list but kDropped; it
  // is freed when the pass ends.
  void drop(slot_handle h) {
    peer* p = peers_.find(h);
    if (!p || p->dropped) return;
    p->dropped = true;
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? p->to_peer : p->to_remote;
      if (fd < 0) continue;
      set_interest(epoll_fd_, fd, {}, 0, p->registered[i]);
      ::close(fd);
      fd = -1;
    }
    for (const std::string& d : p->held) held_bytes_ -= d.size();
    p->held.clear();
    by_address_.erase(peer_key(p->address));
    peers_.unlink_everywhere(h.index);
    peers_.push_back(kDropped, h.index);
  }

  // The one place peers are freed.
  void free_dropped() {
    for (slot_handle h : peers_.take(kDropped)) peers_.remove(h);
  }

  void expire_silent(clock::time_point now) {
    while (!peers_.empty(kBySilence)) {
      std::uint32_t i = peers_.last(kBySilence);
      if (now - peers_.at(i).last_heard < idle_) break;
      drop(peers_.handle_of(i));
    }
  }

  const relay_arguments& args_;
  int listen_fd_;
  const clock::duration idle_;
  const size_t max_peers_;
  std::vector<char> scratch_;
  std::string target_;
  int epoll_fd_ = -1;
  std::optional<resolver> names_;
  peer_table peers_;
  std::unordered_map<std::uint64_t, slot_handle> by_address_;
  size_t held_bytes_ = 0;
};

}  // namespace

int run_udp_relay(const relay_arguments& args) {
  listen_result listener = open_udp_listener(args);
  if (listener.fd < 0) {
    log_now(listener.failure);
    return listener.exit_status;
  }
  // Room for a burst of first datagrams from many peers at once.
  int room = 16 << 20;
  if (::setsockopt(listener.fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
    ::setsockopt(listener.fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  size_t limit = raise_descriptor_limit();
  udp_loop loop(args, listener.fd, limit);
  return loop.run();
}

}  // namespace portfwd::relay_program
