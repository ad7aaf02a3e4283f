#include "tcp_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "event_loop.h"
#include "handover.h"
#include "listen_socket.h"
#include "relay_log.h"
#include "resolver.h"
#include "slot_table.h"

namespace portfwd::relay_program {
namespace {

using clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A read fills at most one buffer, and a direction whose writes stall holds
// that one buffer: under 64 KiB of memory with the allocator's header and
// the pages it spans.
constexpr size_t kBufferSize = 60 * 1024;
constexpr int kReadsPerWake = 8;  // per direction, so one busy stream cannot starve the rest
constexpr int kAcceptsPerWake = 128;
constexpr auto kAcceptPause = 100ms;
constexpr auto kParkedRetry = 100ms;
constexpr long kMaxLoops = 3;
// A worker that has served one connection at a time and none for this long
// leaves; the started process forks another at the next client.
constexpr auto kRetireAfter = 10s;
// Workers that die younger than this count as dying in a row.
constexpr auto kYoungWorker = 1s;
constexpr auto kMaxRespawnPause = 5s;

std::string address_text(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

// One direction of a connection: bytes read from one side, written to the
// other.
struct direction {
  char* buffer = nullptr;  // held only while `length` bytes wait to be written
  size_t offset = 0;
  size_t length = 0;
  bool eof = false;   // the source side has sent its FIN
  bool shut = false;  // ... and it has been passed on
};

enum side { client_side = 0, backend_side = 1 };

// Both sides are registered once, edge-triggered, for reading and writing;
// what each side can do now is kept here and cleared when a call says it
// cannot (EAGAIN, a short read or write).
struct connection {
  int fd[2] = {-1, -1};
  bool readable[2] = {false, false};
  bool writable[2] = {false, false};
  bool peer_closed[2] = {false, false};  // its FIN (or an error) has arrived
  enum class phase { resolving, connecting, open } state = phase::resolving;
  direction up;    // client -> backend
  direction down;  // backend -> client
  bool closed = false;
  clock::time_point deadline{};  // to be open by then
};

// The lists a connection can be on; it is on kClosed alone before it is
// freed.
enum connection_list : size_t {
  kResolving,  // waiting for the remote name
  kParked,     // waiting for a descriptor for its backend socket
  kNotOpen,    // resolving, parked or connecting, in order of deadline
  kRevisit,    // stopped for fairness with work left
  kClosed,     // closed in this pass, freed at its end
  kListCount
};
using connection_table = slot_table<connection, kListCount>;

constexpr std::uint32_t kEdgeEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;

// The listening socket the worker's loops share.  A loop joins with the
// socket it is woken on; the last one to leave closes the listener, so no
// loop is ever inside accept on a closed (or reused) descriptor.  Once
// closing (the handover window is over) nobody joins, and every member is
// woken to leave.
class shared_listener {
 public:
  explicit shared_listener(int fd) : fd_(fd) {}
  int join(int wake) {
    std::lock_guard<std::mutex> l(lock_);
    if (closing_ || fd_ < 0) return -1;
    members_.push_back(wake);
    return fd_;
  }
  void leave(int wake) {
    std::lock_guard<std::mutex> l(lock_);
    auto it = std::find(members_.begin(), members_.end(), wake);
    if (it != members_.end()) members_.erase(it);
    if (members_.empty() && fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  void close_for_all() {
    std::lock_guard<std::mutex> l(lock_);
    closing_ = true;
    for (int wake : members_)
      if (wake >= 0) ::send(wake, "x", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  bool closing() {
    std::lock_guard<std::mutex> l(lock_);
    return closing_;
  }

 private:
  std::mutex lock_;
  int fd_;
  bool closing_ = false;
  std::vector<int> members_;
};

// One epoll loop of the worker.  The first loop also watches the tie to the
// started process, runs the handover window, spreads to more loops and may
// retire the worker.
class tcp_loop {
 public:
  tcp_loop(const relay_arguments& args, shared_listener& listener, int lifeline,
           std::function<void()> spread)
      : args_(args),
        listener_(listener),
        first_(lifeline >= 0),
        lifeline_(lifeline),
        spread_(std::move(spread)),
        may_retire_(first_),
        pool_(kBufferSize, 16),
        target_(args.remote_host + ":" + std::to_string(args.remote_port)),
        connect_timeout_(backend_connect_timeout()) {}

  ~tcp_loop() {
    // Whatever is still open (a failed loop) ends with it.
    for (std::uint32_t i = 0; i < table_.capacity(); ++i)
      if (table_.live(i)) close_connection(table_.handle_of(i), false);
    free_closed();
    leave_listener();
    if (window_) window_->close();
    names_.reset();
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
  }

  tcp_loop(const tcp_loop&) = delete;
  tcp_loop& operator=(const tcp_loop&) = delete;

  // 0 when the loop has drained (or retired); another status on a failure.
  // Every way out leaves the listener (the destructor).
  int run() {
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) {
      log_now(std::string("epoll_create1 失败: ") + std::strerror(errno));
      return 1;
    }
    if (!first_ &&
        ::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, wake_) != 0) {
      log_now(std::string("socketpair 失败: ") + std::strerror(errno));
      return 1;
    }
    listen_fd_ = listener_.join(wake_[1]);
    if (wake_[0] >= 0)
      set_interest(epoll_fd_, wake_[0], {watch_kind::control, {}}, EPOLLIN, wake_registered_);
    if (first_)
      set_interest(epoll_fd_, lifeline_, {watch_kind::lifeline, {}}, EPOLLIN, lifeline_registered_);
    names_.emplace(args_.remote_host, args_.remote_port, epoll_fd_,
                   watch_token{watch_kind::resolver, {}});
    window_.emplace(args_, epoll_fd_);
    listen_on();
    std::vector<epoll_event> events(256);
    for (;;) {
      int n =
          ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), next_timeout());
      if (n < 0 && errno != EINTR) {
        log_now(std::string("epoll_wait 失败: ") + std::strerror(errno));
        return 1;
      }
      for (int i = 0; i < n; ++i) dispatch(unpack_token(events[i].data.u64), events[i].events);
      for (slot_handle h : table_.take(kRevisit))
        if (connection* c = table_.find(h); c && !c->closed) pump(h);
      on_timers(clock::now());
      free_closed();
      if (draining() && open_ == 0) return 0;
      if (retiring() && clock::now() - idle_since_ >= kRetireAfter) return 0;
    }
  }

 private:
  // ---- the loop's own descriptors

  void dispatch(watch_token t, std::uint32_t events) {
    switch (t.kind) {
      case watch_kind::listener:
        accept_clients();
        break;
      case watch_kind::lifeline:
        started_process_ended();
        break;
      case watch_kind::handover:
      case watch_kind::handover_peer:
        switch (window_->on_event(t)) {
          case handover_window::outcome::waiting:
            break;
          case handover_window::outcome::given:
          case handover_window::outcome::released:
            end_window();
            break;
        }
        break;
      case watch_kind::control: {
        char buf[16];
        while (::recv(wake_[0], buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
        if (listener_.closing()) leave_listener();
        break;
      }
      case watch_kind::resolver:
        names_->collect();
        retry_resolving();
        break;
      case watch_kind::client:
      case watch_kind::backend:
        on_connection_event(t, events);
        break;
    }
  }

  // The started process has ended (a page load, a kill): keep accepting
  // while the relay that replaces it may ask for the listener.
  void started_process_ended() {
    set_interest(epoll_fd_, lifeline_, {}, 0, lifeline_registered_);
    orphaned_ = true;
    may_retire_ = false;
    if (listen_fd_ < 0 || !window_->open(listen_fd_)) end_window();
  }

  // No more accepting in any loop of the worker.
  void end_window() {
    window_->close();
    listener_.close_for_all();
    leave_listener();
  }

  void leave_listener() {
    if (listen_fd_ < 0) return;
    set_interest(epoll_fd_, listen_fd_, {}, 0, listener_registered_);
    listen_fd_ = -1;
    listener_.leave(wake_[1]);
  }

  // The listener is watched unless accepting is paused (descriptors ran
  // out, clients wait for one, max-children connections are open) or this
  // loop has left it.
  void listen_on() {
    if (epoll_fd_ < 0) return;
    bool wanted = listen_fd_ >= 0 && !paused_until_ && table_.empty(kParked) &&
                  (args_.max_children == 0 || open_ < args_.max_children);
    set_interest(epoll_fd_, listen_fd_, {watch_kind::listener, {}},
                 wanted ? std::uint32_t{EPOLLIN | EPOLLEXCLUSIVE} : 0u, listener_registered_);
  }

  // Has left the listener for good: serves what is open, then ends.
  bool draining() const { return listen_fd_ < 0 && !window_->is_open(); }

  // Idle, alone in the worker, still listening, its started process alive.
  bool retiring() const {
    return may_retire_ && open_ == 0 && !draining() && !paused_until_ && !orphaned_;
  }

  int next_timeout() {
    if (!table_.empty(kRevisit)) return 0;
    int t = -1;
    if (paused_until_) t = sooner_timeout(t, *paused_until_);
    if (!table_.empty(kParked)) t = sooner_timeout(t, parked_retry_at_);
    if (!table_.empty(kNotOpen)) t = sooner_timeout(t, table_.at(table_.first(kNotOpen)).deadline);
    if (auto d = names_->deadline()) t = sooner_timeout(t, *d);
    if (window_->is_open()) t = sooner_timeout(t, window_->ends());
    if (retiring()) t = sooner_timeout(t, idle_since_ + kRetireAfter);
    return t;
  }

  void on_timers(clock::time_point now) {
    if (paused_until_ && now >= *paused_until_) {
      paused_until_.reset();
      listen_on();
    }
    if (window_->is_open() && now >= window_->ends()) end_window();
    if (names_->expire(now)) retry_resolving();
    while (!table_.empty(kNotOpen)) {
      std::uint32_t i = table_.first(kNotOpen);
      if (table_.at(i).deadline > now) break;
      log_event("timeout", "连接 " + target_ + " 超时: " +
                               std::to_string(connect_timeout_.count() / 1000) + " 秒内没有应答");
      close_connection(table_.handle_of(i), false);
    }
    if (!table_.empty(kParked) && (closed_since_retry_ || now >= parked_retry_at_)) retry_parked();
  }

  // ---- accepting

  void accept_clients() {
    for (int i = 0; i < kAcceptsPerWake && listen_fd_ >= 0; ++i) {
      if (args_.max_children && open_ >= args_.max_children) break;
      if (!table_.empty(kParked)) break;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&from), &len,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          log_event("accept", std::string("暂停接受连接: ") + std::strerror(errno));
          paused_until_ = clock::now() + kAcceptPause;
        } else {
          log_event("accept", std::string("accept 失败: ") + std::strerror(errno));
        }
        break;
      }
      if (args_.allowed && !args_.allowed->contains(ntohl(from.sin_addr.s_addr))) {
        log_event("range", "拒绝来自 " + address_text(from) + " 的连接: 不在允许的地址范围内");
        ::close(fd);
        continue;
      }
      // TCP_NODELAY comes from the listening socket.
      slot_handle h = table_.add();
      connection& c = *table_.find(h);
      c.fd[client_side] = fd;
      c.deadline = clock::now() + connect_timeout_;
      table_.push_back(kNotOpen, h.index);
      ++open_;
      watch_side(h, c, client_side);
      start_backend(h);
      if (spread_ && open_ >= 2) {
        auto spread = std::move(spread_);
        spread_ = nullptr;
        may_retire_ = false;
        spread();
      }
    }
    listen_on();
  }

  void watch_side(slot_handle h, connection& c, side s) {
    epoll_event ev{};
    ev.events = kEdgeEvents;
    ev.data.u64 = pack_token({s == client_side ? watch_kind::client : watch_kind::backend, h});
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, c.fd[s], &ev);
  }

  // The backend's address is the relay's own listen address: connecting
  // would accept itself again without end.
  bool is_own_listen_address(const sockaddr_in& a) {
    if (ntohs(a.sin_port) != args_.listen_port) return false;
    if (args_.bind_address) return a.sin_addr.s_addr == args_.bind_address->s_addr;
    if (a.sin_addr.s_addr == own_checked_address_) return own_checked_verdict_;
    // Only an address of this host can be bound.
    bool local = a.sin_addr.s_addr == htonl(INADDR_ANY);
    if (!local) {
      int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in here = a;
      here.sin_port = 0;
      local = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&here), sizeof here) == 0;
      if (probe >= 0) ::close(probe);
    }
    own_checked_address_ = a.sin_addr.s_addr;
    own_checked_verdict_ = local;
    return local;
  }

  void start_backend(slot_handle h) {
    connection* c = table_.find(h);
    if (!c || c->closed) return;
    sockaddr_in address;
    std::string error;
    switch (names_->lookup(address, error)) {
      case resolver::answer::pending:
        c->state = connection::phase::resolving;
        table_.push_back(kResolving, h.index);
        return;
      case resolver::answer::failed:
        log_event("resolve", error);
        close_connection(h, false);
        return;
      case resolver::answer::ready:
        break;
    }
    if (is_own_listen_address(address)) {
      log_event("loop", "拒绝连接: 目标 " + target_ + " 就是本转发自己的监听地址");
      close_connection(h, false);
      return;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        park(h, std::string("无法创建到目标的套接字: ") + std::strerror(errno));
        return;
      }
      log_event("socket", std::string("无法创建到目标的套接字: ") + std::strerror(errno));
      close_connection(h, false);
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      c->state = connection::phase::open;
      c->writable[backend_side] = true;
    } else if (errno == EINPROGRESS) {
      c->state = connection::phase::connecting;
    } else if (errno == EADDRNOTAVAIL || errno == EAGAIN) {
      // No local port left for an outgoing connection: wait for one.
      int err = errno;
      ::close(fd);
      park(h, "无法连接 " + target_ + ": " + std::strerror(err));
      return;
    } else {
      int err = errno;
      ::close(fd);
      log_event("connect", "无法连接 " + target_ + ": " + std::strerror(err));
      close_connection(h, false);
      return;
    }
    c->fd[backend_side] = fd;
    watch_side(h, *c, backend_side);
    if (c->state == connection::phase::open) {
      table_.unlink(kNotOpen, h.index);
      pump(h);
    }
  }

  // The client waits, accepted, for a descriptor; accepting pauses until
  // connections close, as for EMFILE on accept.
  void park(slot_handle h, const std::string& why) {
    log_event("park", why + "，客户端等待中");
    table_.push_back(kParked, h.index);
    parked_retry_at_ = clock::now() + kParkedRetry;
    closed_since_retry_ = false;
    listen_on();
  }

  void retry_parked() {
    closed_since_retry_ = false;
    parked_retry_at_ = clock::now() + kParkedRetry;
    for (slot_handle h : table_.take(kParked)) {
      if (!table_.empty(kParked)) {
        // One failed again: the rest keep their order behind it.
        table_.push_back(kParked, h.index);
        continue;
      }
      start_backend(h);
    }
    listen_on();
  }

  void retry_resolving() {
    for (slot_handle h : table_.take(kResolving)) start_backend(h);
  }

  // ---- connections

  void on_connection_event(watch_token t, std::uint32_t events) {
    connection* c = table_.find(t.handle);
    if (!c || c->closed) return;
    side s = t.kind == watch_kind::client ? client_side : backend_side;
    if (events & EPOLLERR) {
      // A reset, or a failed connect: nothing more goes either way.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(c->fd[s], SOL_SOCKET, SO_ERROR, &err, &len);
      if (s == backend_side && c->state == connection::phase::connecting) {
        log_event("connect",
                  "无法连接 " + target_ + ": " + std::strerror(err ? err : ECONNREFUSED));
        close_connection(t.handle, false);
      } else {
        close_connection(t.handle, true);
      }
      return;
    }
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) c->readable[s] = true;
    if (events & (EPOLLRDHUP | EPOLLHUP)) c->peer_closed[s] = true;
    if (events & (EPOLLOUT | EPOLLHUP)) c->writable[s] = true;
    if (s == backend_side && c->state == connection::phase::connecting) {
      if (events & EPOLLHUP) {
        log_event("connect", "无法连接 " + target_ + ": " + std::strerror(ECONNREFUSED));
        close_connection(t.handle, false);
        return;
      }
      if (!(events & EPOLLOUT)) return;
      c->state = connection::phase::open;
      table_.unlink(kNotOpen, t.handle.index);
    }
    pump(t.handle);
  }

  // Moves what can be moved in both directions.
  void pump(slot_handle h) {
    connection* c = table_.find(h);
    if (!c || c->closed || c->state != connection::phase::open) return;
    if (!move(h, *c, c->up, client_side, backend_side) ||
        !move(h, *c, c->down, backend_side, client_side)) {
      close_connection(h, true);
      return;
    }
    if (c->up.shut && c->down.shut) close_connection(h, false);
  }

  // False on an error that ends the connection.
  bool move(slot_handle h, connection& c, direction& d, side from, side to) {
    for (int reads = 0;;) {
      if (d.length > 0) {
        if (!c.writable[to]) return true;
        ssize_t n = ::write(c.fd[to], d.buffer + d.offset, d.length);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
          c.writable[to] = false;
          return true;
        }
        d.offset += static_cast<size_t>(n);
        d.length -= static_cast<size_t>(n);
        if (d.length > 0) {
          c.writable[to] = false;  // the peer's window is full: wait for EPOLLOUT
          return true;
        }
        pool_.release(d.buffer);
        d.buffer = nullptr;
        d.offset = 0;
        continue;
      }
      if (d.eof) {
        if (!d.shut) {
          d.shut = true;
          // When the other way is done too, the close passes the FIN on.
          direction& other = &d == &c.up ? c.down : c.up;
          if (!other.shut) ::shutdown(c.fd[to], SHUT_WR);
        }
        return true;
      }
      if (!c.readable[from]) return true;
      if (reads++ == kReadsPerWake) {
        if (!table_.on(kRevisit, h.index)) table_.push_back(kRevisit, h.index);
        return true;
      }
      if (d.buffer == nullptr) d.buffer = pool_.acquire();
      ssize_t n = ::read(c.fd[from], d.buffer, pool_.size());
      if (n > 0) {
        d.length = static_cast<size_t>(n);
        d.offset = 0;
        // A short read took all there was, and the next arrival is a new
        // edge; but a FIN that came with the data brings no later edge.
        if (static_cast<size_t>(n) < pool_.size() && !c.peer_closed[from]) c.readable[from] = false;
        continue;
      }
      int err = errno;
      pool_.release(d.buffer);
      d.buffer = nullptr;
      if (n == 0) {
        d.eof = true;
        continue;
      }
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) return false;
      c.readable[from] = false;
      return true;
    }
  }

  // Closes both sides (with a reset passed on when `abort`), takes the
  // connection off every list but kClosed; it is freed when the pass ends.
  void close_connection(slot_handle h, bool abort) {
    connection* c = table_.find(h);
    if (!c || c->closed) return;
    c->closed = true;
    for (int& fd : c->fd)
      if (fd >= 0) {
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
        if (abort) {
          linger hard{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        ::close(fd);
        fd = -1;
      }
    pool_.release(c->up.buffer);
    pool_.release(c->down.buffer);
    c->up.buffer = c->down.buffer = nullptr;
    table_.unlink_everywhere(h.index);
    table_.push_back(kClosed, h.index);
    if (--open_ == 0) idle_since_ = clock::now();
    closed_since_retry_ = true;
    if (args_.max_children) listen_on();
  }

  // The one place connections are freed.
  void free_closed() {
    for (slot_handle h : table_.take(kClosed)) table_.remove(h);
  }

  const relay_arguments& args_;
  shared_listener& listener_;
  const bool first_;
  const int lifeline_;
  std::function<void()> spread_;
  bool may_retire_;
  bool orphaned_ = false;  // the started process has ended
  clock::time_point idle_since_ = clock::now();
  buffer_pool pool_;
  std::string target_;
  const std::chrono::milliseconds connect_timeout_;
  int epoll_fd_ = -1;
  int wake_[2] = {-1, -1};
  int listen_fd_ = -1;  // -1 once this loop has left the listener
  std::uint32_t listener_registered_ = 0, lifeline_registered_ = 0, wake_registered_ = 0;
  std::optional<resolver> names_;
  std::optional<handover_window> window_;
  connection_table table_;
  size_t open_ = 0;
  std::optional<clock::time_point> paused_until_;
  clock::time_point parked_retry_at_{};
  bool closed_since_retry_ = false;
  in_addr_t own_checked_address_ = 0xFFFFFFFFu;
  bool own_checked_verdict_ = false;
};

// The worker: one loop in its main thread; when it first holds two
// connections at once, the other `loops` - 1, sharing the listening socket.
// It ends with 0 when every loop has drained after the handover window, or
// when its one loop retires.
int run_worker(const relay_arguments& args, int listen_fd, int lifeline, int loops) {
  shared_listener listener(listen_fd);
  std::vector<std::thread> more;
  std::mutex more_lock;
  std::function<void()> spread;
  if (loops > 1)
    spread = [&] {
      std::lock_guard<std::mutex> l(more_lock);
      for (int i = 1; i < loops; ++i)
        more.emplace_back([&] { tcp_loop(args, listener, -1, nullptr).run(); });
    };
  int status = tcp_loop(args, listener, lifeline, spread).run();
  if (status != 0) ::_exit(status);  // the other loops' connections end with it
  std::lock_guard<std::mutex> l(more_lock);
  for (std::thread& t : more) t.join();
  return 0;
}

// Until a client waits in the backlog; false on a failure of the wait.
bool wait_for_first_client(int listen_fd) {
  pollfd p{listen_fd, POLLIN, 0};
  for (;;) {
    int n = ::poll(&p, 1, -1);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

std::string end_text(int status) {
  if (WIFSIGNALED(status)) return "被信号 " + std::to_string(WTERMSIG(status)) + " 结束";
  return "以状态 " + std::to_string(WEXITSTATUS(status)) + " 退出";
}

}  // namespace

int run_tcp_relay(const relay_arguments& args) {
  // Asked before the port listens, so that once it does this process reads
  // nothing more of its own (its counters then grow only by what workers
  // relayed), and the worker's counters hold relayed bytes only.
  long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  listen_result listener;
  listener.fd = take_over_listener(args);
  if (listener.fd < 0)
    listener = open_tcp_listener(args, take_over_listener, a_relay_of_the_port_remains);
  if (listener.fd < 0) {
    log_now(listener.failure);
    return listener.exit_status;
  }
  int one = 1;
  ::setsockopt(listener.fd, IPPROTO_TCP, TCP_NODELAY, &one,
               sizeof one);  // accepted sockets inherit it
  int lifeline[2];
  if (::pipe2(lifeline, O_CLOEXEC) != 0) {
    log_now(std::string("pipe2 失败: ") + std::strerror(errno));
    return 1;
  }
  int loops = args.max_children ? 1 : static_cast<int>(std::clamp<long>(cpus, 1, kMaxLoops));
  // An idle forwarding is this one process: the worker is made when a client
  // waits (which costs that client a fork, about a millisecond, and a start
  // of the relay nothing), and leaves again after kRetireAfter without one.
  // This process keeps the listening socket, so a client that comes while a
  // worker leaves, or after one died, waits in the backlog for the next.
  int young_deaths = 0;
  for (;;) {
    if (!wait_for_first_client(listener.fd)) {
      log_now(std::string("poll 失败: ") + std::strerror(errno));
      return 1;
    }
    if (young_deaths >= 2) {
      auto pause =
          std::min<clock::duration>(100ms * (1 << std::min(young_deaths - 2, 6)), kMaxRespawnPause);
      std::this_thread::sleep_for(pause);
    }
    auto forked_at = clock::now();
    pid_t worker = ::fork();
    if (worker < 0) {
      log_event("fork", std::string("fork 失败: ") + std::strerror(errno));
      ++young_deaths;
      continue;
    }
    if (worker == 0) {
      ::close(lifeline[1]);
      ::signal(SIGPIPE, SIG_IGN);
      raise_descriptor_limit();
      ::_exit(run_worker(args, listener.fd, lifeline[0], loops));
    }
    int status = 0;
    while (::waitpid(worker, &status, 0) < 0 && errno == EINTR) {
    }
    // A worker that retired has left nothing behind.  Any other end of it
    // lost its connections; the next client gets a new one.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      young_deaths = 0;
      continue;
    }
    log_event("worker", "工作进程 (PID " + std::to_string(worker) + ") " + end_text(status) +
                            "，它的连接已断开；下一个客户端由新的工作进程服务");
    young_deaths = clock::now() - forked_at < kYoungWorker ? young_deaths + 1 : 1;
  }
}

}  // namespace portfwd::relay_program
