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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "event_loop.h"
#include "listen_socket.h"
#include "relay_log.h"
#include "resolver.h"

namespace portfwd::relay_program {
namespace {

using clock = std::chrono::steady_clock;

constexpr size_t kBufferSize = 256 * 1024;
constexpr int kReadsPerWake = 8;  // per direction, so one busy stream cannot starve the rest
constexpr int kAcceptsPerWake = 128;
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr long kMaxLoops = 3;
// A worker that has served one connection at a time and none for this long
// leaves; the started process forks another at the next client.
constexpr auto kRetireAfter = std::chrono::seconds(10);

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
  watch watches[2];
  enum class phase { resolving, connecting, open } state = phase::resolving;
  direction up;    // client -> backend
  direction down;  // backend -> client
  bool closed = false;
  bool revisit = false;  // stopped for fairness with work left
};

constexpr std::uint32_t kEdgeEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;

// The listening socket the worker's loops share.  A loop that watches it has
// joined; the last one to leave closes it, so no loop is ever inside accept
// on a closed (or reused) descriptor, and once closed it is never joined.
class shared_listener {
 public:
  explicit shared_listener(int fd) : fd_(fd) {}
  // The descriptor, or -1 when the socket is closed already.
  int join() {
    std::lock_guard<std::mutex> l(lock_);
    if (fd_ >= 0) ++members_;
    return fd_;
  }
  void leave() {
    std::lock_guard<std::mutex> l(lock_);
    if (--members_ == 0 && fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  std::mutex lock_;
  int fd_;
  int members_ = 0;
};

class tcp_worker {
 public:
  // `spread` runs once, when this loop first holds two connections at once.
  // A loop that `may_retire` returns 0 after kRetireAfter without a
  // connection, unless it has spread.
  tcp_worker(const relay_arguments& args, shared_listener& listener, int lifeline,
             std::function<void()> spread, bool may_retire)
      : args_(args),
        listener_(listener),
        listen_fd_(listener.join()),
        lifeline_(lifeline),
        spread_(std::move(spread)),
        may_retire_(may_retire),
        names_(args.remote_host, args.remote_port),
        pool_(kBufferSize, 16),
        target_(args.remote_host + ":" + std::to_string(args.remote_port)) {}

  int run() {
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) {
      log_now(std::string("epoll_create1 失败: ") + std::strerror(errno));
      return 1;
    }
    set_interest(epoll_fd_, lifeline_, &lifeline_watch_, EPOLLIN, lifeline_registered_);
    if (names_.wake_fd() >= 0)
      set_interest(epoll_fd_, names_.wake_fd(), &resolver_watch_, EPOLLIN, resolver_registered_);
    listen_on();
    std::vector<epoll_event> events(256);
    for (;;) {
      int timeout = -1;
      if (!revisit_.empty()) {
        timeout = 0;
      } else if (paused_until_) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*paused_until_ - clock::now());
        timeout = left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
      } else if (retiring()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            idle_since_ + kRetireAfter - clock::now());
        timeout = left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
      }
      int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), timeout);
      if (n < 0 && errno != EINTR) {
        log_now(std::string("epoll_wait 失败: ") + std::strerror(errno));
        return 1;
      }
      for (int i = 0; i < n; ++i)
        dispatch(*static_cast<watch*>(events[i].data.ptr), events[i].events);
      std::vector<connection*> again;
      again.swap(revisit_);
      for (connection* c : again) {
        c->revisit = false;
        if (!c->closed) pump(c);
      }
      graveyard_.clear();
      if (paused_until_ && clock::now() >= *paused_until_) {
        paused_until_.reset();
        listen_on();
      }
      if (draining_ && open_ == 0) return 0;
      if (retiring() && clock::now() - idle_since_ >= kRetireAfter) {
        // Nothing is open and no other loop runs; a name lookup still in
        // flight is not waited for.
        ::_exit(0);
      }
    }
  }

 private:
  void dispatch(watch& w, std::uint32_t events) {
    switch (w.what) {
      case watch::kind::listener:
        accept_clients();
        break;
      case watch::kind::lifeline:
        stop_listening_for_good();
        break;
      case watch::kind::resolver:
        names_.collect();
        retry_waiting();
        break;
      case watch::kind::client:
      case watch::kind::backend: {
        auto* c = static_cast<connection*>(w.owner);
        if (c->closed) break;
        side s = w.what == watch::kind::client ? client_side : backend_side;
        if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c->readable[s] = true;
        if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c->peer_closed[s] = true;
        if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) c->writable[s] = true;
        if (s == backend_side && c->state == connection::phase::connecting) {
          if (events & (EPOLLERR | EPOLLHUP)) {
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(c->fd[backend_side], SOL_SOCKET, SO_ERROR, &err, &len);
            log_event("connect",
                      "无法连接 " + target_ + ": " + std::strerror(err ? err : ECONNREFUSED));
            close_connection(c);
            break;
          }
          if (!(events & EPOLLOUT)) break;
          c->state = connection::phase::open;
        } else if (s == client_side && c->state != connection::phase::open && (events & EPOLLERR)) {
          // The client reset the connection while the backend was still being
          // reached: nothing is left to deliver.
          close_connection(c);
          break;
        }
        pump(c);
        break;
      }
    }
  }

  // The listener is watched unless accepting is paused (descriptors ran out,
  // or max-children connections are open) or the started process has ended.
  void listen_on() {
    bool wanted = listen_fd_ >= 0 && !paused_until_ &&
                  (args_.max_children == 0 || open_ < args_.max_children);
    set_interest(epoll_fd_, listen_fd_, &listener_watch_,
                 wanted ? std::uint32_t{EPOLLIN | EPOLLEXCLUSIVE} : 0u, listener_registered_);
  }

  // Idle, alone in the worker, and still listening.
  bool retiring() const { return may_retire_ && open_ == 0 && !draining_ && !paused_until_; }

  void stop_listening_for_good() {
    set_interest(epoll_fd_, lifeline_, &lifeline_watch_, 0, lifeline_registered_);
    if (listen_fd_ >= 0) {
      set_interest(epoll_fd_, listen_fd_, &listener_watch_, 0, listener_registered_);
      listen_fd_ = -1;
      listener_.leave();
    }
    draining_ = true;
  }

  void accept_clients() {
    for (int i = 0; i < kAcceptsPerWake && listen_fd_ >= 0; ++i) {
      if (args_.max_children && open_ >= args_.max_children) break;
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
      auto* c = new connection();
      c->fd[client_side] = fd;
      c->watches[client_side] = {watch::kind::client, c};
      c->watches[backend_side] = {watch::kind::backend, c};
      ++open_;
      watch_side(c, client_side);
      start_backend(c);
      if (spread_ && open_ >= 2) {
        spread_();
        spread_ = nullptr;
        may_retire_ = false;
      }
    }
    listen_on();
  }

  void watch_side(connection* c, side s) {
    epoll_event ev{};
    ev.events = kEdgeEvents;
    ev.data.ptr = &c->watches[s];
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, c->fd[s], &ev);
  }

  void start_backend(connection* c) {
    sockaddr_in address;
    std::string error;
    switch (names_.lookup(address, error)) {
      case resolver::answer::pending:
        c->state = connection::phase::resolving;
        waiting_.push_back(c);
        return;
      case resolver::answer::failed:
        log_event("resolve", error);
        close_connection(c);
        return;
      case resolver::answer::ready:
        break;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      log_event("socket", std::string("无法创建到目标的套接字: ") + std::strerror(errno));
      close_connection(c);
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    c->fd[backend_side] = fd;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      c->state = connection::phase::open;
      c->writable[backend_side] = true;
    } else if (errno == EINPROGRESS) {
      c->state = connection::phase::connecting;
    } else {
      log_event("connect", "无法连接 " + target_ + ": " + std::strerror(errno));
      close_connection(c);
      return;
    }
    watch_side(c, backend_side);
    if (c->state == connection::phase::open) pump(c);
  }

  void retry_waiting() {
    std::vector<connection*> waiting;
    waiting.swap(waiting_);
    for (connection* c : waiting)
      if (!c->closed) start_backend(c);
  }

  // Moves what can be moved in both directions.
  void pump(connection* c) {
    if (c->state != connection::phase::open) return;
    if (!move(c, c->up, client_side, backend_side) ||
        !move(c, c->down, backend_side, client_side) || (c->up.shut && c->down.shut))
      close_connection(c);
  }

  // False on an error that ends the connection.
  bool move(connection* c, direction& d, side from, side to) {
    for (int reads = 0;;) {
      if (d.length > 0) {
        if (!c->writable[to]) return true;
        ssize_t n = ::write(c->fd[to], d.buffer + d.offset, d.length);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
          c->writable[to] = false;
          return true;
        }
        d.offset += static_cast<size_t>(n);
        d.length -= static_cast<size_t>(n);
        if (d.length > 0) {
          c->writable[to] = false;  // the peer's window is full: wait for EPOLLOUT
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
          direction& other = &d == &c->up ? c->down : c->up;
          if (!other.shut) ::shutdown(c->fd[to], SHUT_WR);
        }
        return true;
      }
      if (!c->readable[from]) return true;
      if (reads++ == kReadsPerWake) {
        if (!c->revisit) {
          c->revisit = true;
          revisit_.push_back(c);
        }
        return true;
      }
      if (d.buffer == nullptr) d.buffer = pool_.acquire();
      ssize_t n = ::read(c->fd[from], d.buffer, pool_.size());
      if (n > 0) {
        d.length = static_cast<size_t>(n);
        d.offset = 0;
        // A short read took all there was, and the next arrival is a new
        // edge; but a FIN that came with the data brings no later edge.
        if (static_cast<size_t>(n) < pool_.size() && !c->peer_closed[from])
          c->readable[from] = false;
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
      c->readable[from] = false;
      return true;
    }
  }

  void close_connection(connection* c) {
    if (c->closed) return;
    c->closed = true;
    for (int& fd : c->fd)
      if (fd >= 0) {
        ::close(fd);  // also leaves the epoll set
        fd = -1;
      }
    pool_.release(c->up.buffer);
    pool_.release(c->down.buffer);
    c->up.buffer = c->down.buffer = nullptr;
    if (--open_ == 0) idle_since_ = clock::now();
    // Events for it may still follow in this round; it is freed after.
    graveyard_.emplace_back(c);
    if (args_.max_children) listen_on();
  }

  const relay_arguments& args_;
  shared_listener& listener_;
  int listen_fd_;  // -1 once this loop has left the listener
  int lifeline_;
  std::function<void()> spread_;
  bool may_retire_;
  clock::time_point idle_since_ = clock::now();
  resolver names_;
  buffer_pool pool_;
  std::string target_;
  int epoll_fd_ = -1;
  watch listener_watch_{watch::kind::listener, nullptr};
  watch lifeline_watch_{watch::kind::lifeline, nullptr};
  watch resolver_watch_{watch::kind::resolver, nullptr};
  std::uint32_t listener_registered_ = 0, lifeline_registered_ = 0, resolver_registered_ = 0;
  size_t open_ = 0;
  bool draining_ = false;
  std::optional<clock::time_point> paused_until_;
  std::vector<connection*> waiting_;
  std::vector<connection*> revisit_;
  std::vector<std::unique_ptr<connection>> graveyard_;
};

// The worker: one loop in its main thread; when it first holds two
// connections at once, the other `loops` - 1, sharing the listening socket.
// It ends with 0 when every loop has drained after the started process has
// gone, or when its one loop retires.
int run_worker(const relay_arguments& args, int listen_fd, int lifeline, int loops) {
  shared_listener listener(listen_fd);
  std::vector<std::thread> more;
  std::mutex more_lock;
  std::function<void()> spread;
  if (loops > 1)
    spread = [&] {
      std::lock_guard<std::mutex> l(more_lock);
      for (int i = 1; i < loops; ++i)
        more.emplace_back([&] { tcp_worker(args, listener, lifeline, nullptr, false).run(); });
    };
  int status = tcp_worker(args, listener, lifeline, spread, true).run();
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

}  // namespace

int run_tcp_relay(const relay_arguments& args) {
  listen_result listener = open_tcp_listener(args);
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
  // Asked here, so that the worker's I/O counters hold relayed bytes only.
  long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  int loops = args.max_children ? 1 : static_cast<int>(std::clamp<long>(cpus, 1, kMaxLoops));
  // An idle forwarding is this one process: the worker is made when a client
  // waits (which costs that client a fork, about a millisecond, and a start
  // of the relay nothing), and leaves again after kRetireAfter without one.
  // This process keeps the listening socket, so a client that comes while a
  // worker leaves waits in the backlog for the next.
  for (;;) {
    if (!wait_for_first_client(listener.fd)) {
      log_now(std::string("poll 失败: ") + std::strerror(errno));
      return 1;
    }
    pid_t worker = ::fork();
    if (worker < 0) {
      log_now(std::string("fork 失败: ") + std::strerror(errno));
      return 1;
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
    // A worker that retired has left nothing behind; any other end of it
    // (a signal, a failure) ends the relay.
    if (!WIFEXITED(status)) return 1;
    if (WEXITSTATUS(status) != 0) return WEXITSTATUS(status);
  }
}

}  // namespace portfwd::relay_program
