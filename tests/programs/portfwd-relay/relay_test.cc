// portfwd's own relay as a black box: the binary started with socat's
// argument vectors, real sockets on loopback, the bytes and the processes
// measured from outside.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "support/test_support.h"
#include "sys/process_table.h"
#include "sys/socket_table.h"

extern char** environ;

namespace portfwd {
namespace {

using namespace support;
using namespace std::chrono_literals;

// FNV-1a over a byte stream, to compare 32 MiB without keeping it.
struct stream_hash {
  std::uint64_t h = 1469598103934665603ULL;
  void add(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ULL;
  }
};

// Deterministic bytes: block i of a stream seeded by `seed`.
void fill(std::string& block, std::uint64_t seed, std::uint64_t index) {
  std::uint64_t x = seed * 6364136223846793005ULL + index + 1;
  for (size_t i = 0; i < block.size(); ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    block[i] = static_cast<char>(x);
  }
}

std::uint64_t hash_of_stream(std::uint64_t seed, size_t total, size_t block_size) {
  stream_hash h;
  std::string block(block_size, '\0');
  for (size_t i = 0, done = 0; done < total; ++i) {
    fill(block, seed, i);
    size_t n = std::min(block_size, total - done);
    h.add(block.data(), n);
    done += n;
  }
  return h.h;
}

bool send_stream(int fd, std::uint64_t seed, size_t total, size_t block_size) {
  std::string block(block_size, '\0');
  for (size_t i = 0, done = 0; done < total; ++i) {
    fill(block, seed, i);
    size_t n = std::min(block_size, total - done);
    for (size_t off = 0; off < n;) {
      ssize_t w = ::send(fd, block.data() + off, n - off, MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += static_cast<size_t>(w);
    }
    done += n;
  }
  return true;
}

// Reads to EOF; the hash and the count.
std::pair<std::uint64_t, size_t> receive_to_eof(int fd, int timeout_ms = 20000) {
  stream_hash h;
  size_t total = 0;
  std::vector<char> buf(1 << 16);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) break;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    h.add(buf.data(), static_cast<size_t>(n));
    total += static_cast<size_t>(n);
  }
  return {h.h, total};
}

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A TCP listener on 127.0.0.1 whose connections are served by `serve`, each
// in a thread of its own.
class backend {
 public:
  explicit backend(std::function<void(int)> serve, int backlog = 1024) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, backlog);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (serve_)
      thread_ = std::thread([this] {
        for (;;) {
          int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c < 0) return;
          if (stopping_) {
            ::close(c);
            return;
          }
          workers_.emplace_back([this, c] {
            serve_(c);
            ::close(c);
          });
        }
      });
  }
  ~backend() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    for (auto& w : workers_) w.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int fd() const { return fd_; }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
};

// How a relay is started beyond its arguments.
struct relay_options {
  std::vector<std::string> environment;  // "NAME=value" added
  rlim_t descriptors = 0;                // RLIMIT_NOFILE, soft and hard, when set
};

// Names that resolve after the given milliseconds (tests/helpers/slow_resolver).
relay_options with_slow_names() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {{"LD_PRELOAD=" PORTFWD_SLOW_RESOLVER,
           std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"},
          0};
}

// The relay binary started as socat would be, its stderr in a file.
class relay {
 public:
  explicit relay(const std::vector<std::string>& args, const relay_options& options = {}) {
    std::vector<std::string> argv{"socat"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    // The options' variables replace the inherited ones of the same name.
    std::vector<std::string> env = options.environment;
    env.push_back("PORTFWD_RELAY_TEST=" + marker());
    auto named = [&](const std::string& e) {
      for (const std::string& mine : env)
        if (mine.compare(0, mine.find('=') + 1, e, 0, e.find('=') + 1) == 0) return true;
      return false;
    };
    for (char** e = environ; *e; ++e)
      if (!named(*e)) env.emplace_back(*e);
    std::vector<char*> raw_env;
    for (auto& e : env) raw_env.push_back(e.data());
    raw_env.push_back(nullptr);
    std::string log = log_.file("stderr");
    // Only async-signal-safe calls in the child.
    pid_ = ::fork();
    if (pid_ == 0) {
      if (options.descriptors) {
        rlimit limit{options.descriptors, options.descriptors};
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd >= 0) ::dup2(fd, 2);
      ::execve(PORTFWD_RELAY, raw.data(), raw_env.data());
      ::_exit(127);
    }
  }
  ~relay() {
    for (pid_t w : family()) ::kill(w, SIGKILL);
    if (!reaped_) ::waitpid(pid_, nullptr, 0);
    // Name-lookup helpers the relay left behind (they are init's children).
    for (const process_entry& p : scan_processes())
      if (!p.argv.empty() && p.argv[0] == "portfwd-relay-resolver" &&
          read_file("/proc/" + std::to_string(p.pid) + "/environ")
                  .find("PORTFWD_RELAY_TEST=" + marker()) != std::string::npos)
        ::kill(p.pid, SIGKILL);
  }
  pid_t pid() const { return pid_; }
  // The started process and its workers, while they live.
  std::vector<pid_t> family() const {
    std::vector<pid_t> all;
    if (!reaped_ && process_exists(pid_)) all.push_back(pid_);
    for (pid_t c : read_child_pids(pid_)) all.push_back(c);
    for (pid_t w : workers_seen_)
      if (process_exists(w)) all.push_back(w);
    return all;
  }
  // The worker of a TCP relay, once a client made it.
  std::vector<pid_t> workers() {
    std::vector<pid_t> found;
    wait_until([&] { return !(found = read_child_pids(pid_)).empty(); });
    found = read_child_pids(pid_);
    workers_seen_.insert(found.begin(), found.end());
    return found;
  }
  // The exit status, or -1 when it is still running after the wait.
  int exit_status(std::chrono::milliseconds wait) {
    int status = 0;
    if (!wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, wait)) return -1;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string errors() const { return read_file(log_.file("stderr")); }

 private:
  static std::string marker() { return std::to_string(::getpid()); }

  scratch_dir log_;
  pid_t pid_ = 0;
  bool reaped_ = false;
  std::set<pid_t> workers_seen_;
};

std::vector<std::string> tcp_args(int port, int backend_port, const std::string& host = "127.0.0.1",
                                  const std::string& options = "") {
  return {"TCP4-LISTEN:" + std::to_string(port) + ",reuseaddr,fork" + options,
          "TCP4:" + host + ":" + std::to_string(backend_port)};
}

std::vector<std::string> udp_args(int port, int backend_port, int idle = 600,
                                  const std::string& host = "127.0.0.1") {
  return {"-T", std::to_string(idle), "UDP4-LISTEN:" + std::to_string(port) + ",reuseaddr,fork",
          "UDP4:" + host + ":" + std::to_string(backend_port)};
}

// The processes with a socket listening on the TCP port (or bound to the
// UDP one), among `candidates`.
std::vector<pid_t> port_holders(socket_protocol protocol, int port,
                                const std::vector<pid_t>& candidates) {
  std::set<std::uint64_t> inodes;
  for (const socket_entry& e : read_socket_table(protocol))
    if (e.local_port == port && (protocol == socket_protocol::udp || e.state == kTcpListen))
      inodes.insert(e.inode);
  std::vector<pid_t> holders;
  for (pid_t p : candidates)
    for (std::uint64_t inode : socket_inodes_of(p))
      if (inodes.count(inode)) {
        holders.push_back(p);
        break;
      }
  return holders;
}

// Waits until some socket listens on the TCP port, without connecting.
bool listening(int port) {
  return wait_until([&] {
    for (const socket_entry& e : read_socket_table(socket_protocol::tcp))
      if (e.local_port == port && e.state == kTcpListen) return true;
    return false;
  });
}

bool udp_bound(int port) {
  return wait_until([&] {
    for (const socket_entry& e : read_socket_table(socket_protocol::udp))
      if (e.local_port == port) return true;
    return false;
  });
}

// Closes with a reset rather than a FIN.
void reset_close(int fd) {
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

// Writes to the non-blocking sockets until the relay has taken nothing more
// from any of them for 200 ms: its side of each connection is then stalled,
// holding what it could not write on.
bool fill_until_stalled(const std::vector<int>& fds) {
  std::string block(1 << 16, 'f');
  int quiet = 0;
  return wait_until(
      [&] {
        bool took = false;
        for (int fd : fds) {
          while (::send(fd, block.data(), block.size(), MSG_NOSIGNAL) > 0) took = true;
          if (errno != EAGAIN) return false;
        }
        quiet = took ? 0 : quiet + 1;
        return quiet >= 10;
      },
      20s);
}

// Raises this process's descriptor limit to at least `wanted` where it may;
// the limit it has now.
rlim_t raise_own_descriptor_limit(rlim_t wanted) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur >= wanted) return limit.rlim_cur;
  rlimit more{wanted, std::max(wanted, limit.rlim_max)};
  if (::setrlimit(RLIMIT_NOFILE, &more) != 0) {
    more = {limit.rlim_max, limit.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &more);
  }
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

// Waits until the port accepts TCP connections.
bool accepting(int port) {
  return wait_until([&] {
    int fd = connect_to(port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  });
}

std::uint64_t resident_kib(pid_t pid) {
  std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6));
}

size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// ---------------------------------------------------------------- command line

TEST(relay_command_line, refuses_everything_but_the_two_forms) {
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"TCP4-LISTEN:8080,reuseaddr,fork"},
      {"TCP4-LISTEN:8080,fork,reuseaddr", "TCP4:127.0.0.1:80"},
      {"TCP4-LISTEN:8080,reuseaddr,fork", "TCP4:127.0.0.1:80", "extra"},
      {"TCP4-LISTEN:0,reuseaddr,fork", "TCP4:127.0.0.1:80"},
      {"TCP4-LISTEN:65536,reuseaddr,fork", "TCP4:127.0.0.1:80"},
      {"TCP4-LISTEN:08080,reuseaddr,fork", "TCP4:127.0.0.1:80"},
      {"TCP4-LISTEN:8080,reuseaddr,fork", "TCP4:-oops:80"},
      {"TCP4-LISTEN:8080,reuseaddr,fork", "TCP4:a,b:80"},
      {"TCP4-LISTEN:8080,reuseaddr,fork", "TCP4:127.0.0.1:99999"},
      {"TCP4-LISTEN:8080,reuseaddr,fork", "UDP4:127.0.0.1:80"},
      {"TCP4-LISTEN:8080,reuseaddr,fork,exec=sh", "TCP4:127.0.0.1:80"},
      {"TCP4-LISTEN:8080,reuseaddr,fork,range=10.0.0.0/8,bind=127.0.0.1", "TCP4:127.0.0.1:80"},
      {"TCP4-LISTEN:8080,reuseaddr,fork,max-children=0", "TCP4:127.0.0.1:80"},
      {"EXEC:/bin/sh", "TCP4:127.0.0.1:80"},
      {"-T", "600", "TCP4-LISTEN:8080,reuseaddr,fork", "TCP4:127.0.0.1:80"},
      {"-T", "x", "UDP4-LISTEN:8080,reuseaddr,fork", "UDP4:127.0.0.1:80"},
      {"-T", "600", "UDP4-LISTEN:8080,reuseaddr,fork,max-children=3", "UDP4:127.0.0.1:80"},
      {"-d", "TCP4-LISTEN:8080,reuseaddr,fork", "TCP4:127.0.0.1:80"},
  };
  for (const auto& args : refused) {
    relay r(args);
    EXPECT_EQ(r.exit_status(3s), 2) << ::testing::PrintToString(args);
    std::string err = r.errors();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

// ---------------------------------------------------------------- TCP

TEST(tcp_relay, moves_32_mib_each_way_exactly_through_half_closes) {
  constexpr size_t kSize = 32 << 20;
  // The backend reads the whole request to its EOF, waits a second, then
  // answers with a stream of its own and closes.
  std::atomic<std::uint64_t> request_hash{0};
  std::atomic<size_t> request_size{0};
  backend b([&](int fd) {
    auto [h, n] = receive_to_eof(fd);
    request_hash = h;
    request_size = n;
    std::this_thread::sleep_for(1s);
    send_stream(fd, 2, kSize, 100000);
  });
  int port = free_port();
  relay r(tcp_args(port, b.port()));
  ASSERT_TRUE(accepting(port));
  int c = connect_to(port);
  ASSERT_GE(c, 0);
  ASSERT_TRUE(send_stream(c, 1, kSize, 77777));
  ::shutdown(c, SHUT_WR);  // the client half-closes; the answer comes a second later
  auto [h, n] = receive_to_eof(c);
  ::close(c);
  EXPECT_EQ(request_size.load(), kSize);
  EXPECT_EQ(request_hash.load(), hash_of_stream(1, kSize, 77777));
  EXPECT_EQ(n, kSize);
  EXPECT_EQ(h, hash_of_stream(2, kSize, 100000));
}

TEST(tcp_relay, a_backend_that_half_closes_first_still_gets_the_client_bytes) {
  std::atomic<size_t> got{0};
  backend b([&](int fd) {
    ::send(fd, "hello", 5, MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    got = receive_to_eof(fd).second;
  });
  int port = free_port();
  relay r(tcp_args(port, b.port()));
  ASSERT_TRUE(accepting(port));
  std::optional<tcp_connection> c(port);
  EXPECT_EQ(c->receive(5), "hello");
  EXPECT_TRUE(c->closed_by_peer(2000)) << "the backend's FIN is passed on";
  ASSERT_TRUE(c->send_all(std::string(1 << 20, 'x')));  // the other way still flows
  c.reset();
  EXPECT_TRUE(wait_until([&] { return got.load() == (1u << 20); }));
}

// The worker counts exactly the relayed bytes, with the backend given by
// address or by name (its lookups happen in a helper whose reads are its
// own); a worker that retires hands its counts to the started process.
TEST(tcp_relay, the_byte_counters_grow_by_exactly_the_bytes_moved) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    echo_server echo;
    int port = free_port();
    relay r(tcp_args(port, echo.port(), host));
    ASSERT_TRUE(listening(port));
    auto before_started = *read_io_counters(r.pid());
    constexpr size_t kBytes = 3 << 20;
    {
      tcp_connection c(port);
      ASSERT_TRUE(c.send_all(std::string(kBytes, 'q')));
      ASSERT_EQ(c.receive(kBytes, 10000).size(), kBytes);
    }
    std::vector<pid_t> workers = r.workers();
    ASSERT_EQ(workers.size(), 1u);
    auto counts = [&] { return read_io_counters(workers[0]).value_or(io_counters{}); };
    // Each byte is read once and written once, each way, and nothing else
    // is read or written: not the name lookup, not the CPU count.
    ASSERT_TRUE(wait_until([&] { return counts().written_chars >= 2 * kBytes; }));
    io_counters after = counts();
    EXPECT_EQ(after.read_chars, 2 * kBytes);
    EXPECT_EQ(after.written_chars, 2 * kBytes);
    // A sanitizer's runtime reads small files of its own now and then (seen
    // under TSan on a loaded machine: 4 bytes); the relay itself reads none.
#if defined(PORTFWD_SANITIZED)
    const std::uint64_t runtime_reads = 4096;
#else
    const std::uint64_t runtime_reads = 0;
#endif
    auto started = *read_io_counters(r.pid());
    EXPECT_GE(started.read_chars, before_started.read_chars);
    EXPECT_LE(started.read_chars, before_started.read_chars + runtime_reads);
    EXPECT_EQ(started.written_chars, before_started.written_chars);
    if (std::string(host) != "localhost") continue;
    // An idle worker leaves after 10 s; its counters pass to the started
    // process that reaps it, and the next client gets a new worker.
    ASSERT_TRUE(wait_until([&] { return read_child_pids(r.pid()).empty(); }, 15s));
    auto folded = *read_io_counters(r.pid());
    EXPECT_GE(folded.read_chars, before_started.read_chars + 2 * kBytes);
    EXPECT_LE(folded.read_chars, before_started.read_chars + 2 * kBytes + runtime_reads);
    EXPECT_EQ(folded.written_chars, before_started.written_chars + 2 * kBytes);
    EXPECT_EQ(tcp_round_trip(port, "again"), "again");
    EXPECT_EQ(r.workers().size(), 1u);
  }
}

TEST(tcp_relay, a_slow_reader_keeps_the_relay_memory_bounded) {
  std::atomic<bool> stop{false};
  std::atomic<size_t> sent{0};
  backend b([&](int fd) {
    std::string block(1 << 16, 'z');
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    while (!stop) {
      ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
      if (n > 0)
        sent += static_cast<size_t>(n);
      else if (errno == EAGAIN)
        std::this_thread::sleep_for(5ms);
      else
        break;
    }
  });
  int port = free_port();
  relay r(tcp_args(port, b.port()));
  ASSERT_TRUE(accepting(port));
  std::vector<pid_t> workers = r.workers();
  int c = connect_to(port);
  int small = 4096;
  ::setsockopt(c, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // The client reads 4 KiB every 10 ms for a second while the backend pushes.
  char buf[4096];
  for (int i = 0; i < 100; ++i) {
    ::recv(c, buf, sizeof buf, MSG_DONTWAIT);
    std::this_thread::sleep_for(10ms);
  }
  std::uint64_t rss = 0;
  for (pid_t w : workers) rss = std::max(rss, resident_kib(w));
  size_t pushed = sent.load();
  stop = true;
  ::close(c);
  // The backend is held back by backpressure rather than the relay buffering
  // everything it offers.
  EXPECT_LT(pushed, 64u << 20);
  EXPECT_LT(rss, 16u * 1024) << "KiB";
}

TEST(tcp_relay, backends_that_refuse_hang_answer_slowly_or_go_by_name) {
  echo_server echo;
  // Refuses: a port nobody listens on.
  int closed_port = free_port();
  // Hangs: a listener whose one-slot queue is full, so the relay's connect waits.
  backend hanging(nullptr, 0);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(hanging.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  // Answers after a second.
  backend slow([](int fd) {
    char buf[64];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    std::this_thread::sleep_for(1s);
    if (n > 0) ::send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
  });
  int refuse_port = free_port(), hang_port = free_port(), slow_port = free_port(),
      name_port = free_port();
  relay refuses(tcp_args(refuse_port, closed_port));
  relay hangs(tcp_args(hang_port, hanging.port()));
  relay slowly(tcp_args(slow_port, slow.port()));
  relay by_name(tcp_args(name_port, echo.port(), "localhost"));
  for (int p : {refuse_port, hang_port, slow_port, name_port}) ASSERT_TRUE(accepting(p));

  tcp_connection refused(refuse_port);
  EXPECT_TRUE(refused.closed_by_peer(2000)) << "a refused backend closes the client";
  EXPECT_NE(refuses.errors().find("Connection refused"), std::string::npos) << refuses.errors();

  // A connection waiting for a hanging backend holds up no other connection.
  tcp_connection waiting(hang_port);
  EXPECT_TRUE(waiting.send_all("stuck"));
  auto t0 = std::chrono::steady_clock::now();
  tcp_connection answered(slow_port);
  ASSERT_TRUE(answered.send_all("late"));
  tcp_connection second(slow_port);
  ASSERT_TRUE(second.send_all("also"));
  EXPECT_EQ(answered.receive(4, 5000), "late");
  EXPECT_EQ(second.receive(4, 5000), "also");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms) << "the two slow answers overlap";
  EXPECT_EQ(waiting.receive_some(100), "");

  EXPECT_EQ(tcp_round_trip(name_port, "by name"), "by name");
  for (int fd : fillers) ::close(fd);
}

TEST(tcp_relay, a_thousand_connections_at_once_in_at_most_four_processes) {
  echo_server echo;
  int port = free_port();
  relay r(tcp_args(port, echo.port()));
  ASSERT_TRUE(accepting(port));
  constexpr int kConnections = 1000;
  std::vector<int> fds;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kConnections; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fds.push_back(fd);
  }
  // Every connection carries its own bytes back.
  std::vector<bool> sent(kConnections, false), done(kConnections, false);
  int finished = 0;
  while (finished < kConnections && std::chrono::steady_clock::now() - t0 < 20s) {
    std::vector<pollfd> p;
    for (int i = 0; i < kConnections; ++i)
      if (!done[i]) p.push_back({fds[i], static_cast<short>(sent[i] ? POLLIN : POLLOUT), 0});
    ::poll(p.data(), p.size(), 200);
    for (auto& e : p) {
      if (!e.revents) continue;
      int i = static_cast<int>(std::find(fds.begin(), fds.end(), e.fd) - fds.begin());
      std::string msg = "conn " + std::to_string(i) + ";";
      if (!sent[i]) {
        if (::send(e.fd, msg.data(), msg.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(msg.size()))
          sent[i] = true;
      } else {
        char buf[64];
        ssize_t n = ::recv(e.fd, buf, sizeof buf, 0);
        EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), msg);
        done[i] = true;
        ++finished;
      }
    }
  }
  EXPECT_EQ(finished, kConnections);
  // All held open: the started process and its workers, small memory.
  std::vector<pid_t> family = r.family();
  EXPECT_GE(family.size(), 2u);
  EXPECT_LE(family.size(), 4u);
  std::uint64_t rss = 0;
  for (pid_t p : family) rss += resident_kib(p);
  EXPECT_LT(rss, 32u * 1024) << "KiB";
  for (int fd : fds) ::close(fd);
}

// A page load ends the started process and starts a new relay: the worker
// keeps its connections and hands the listening socket to the new relay.
TEST(tcp_relay, ending_the_started_process_keeps_open_connections_and_hands_over_the_listener) {
  echo_server echo;
  int port = free_port();
  relay r(tcp_args(port, echo.port()));
  ASSERT_TRUE(accepting(port));
  std::vector<pid_t> workers = r.workers();
  tcp_connection kept(port);
  ASSERT_TRUE(kept.send_all("before"));
  ASSERT_EQ(kept.receive(6), "before");
  ::kill(r.pid(), SIGTERM);
  EXPECT_EQ(r.exit_status(2s), 128 + SIGTERM);
  // Until a new relay comes, the worker still accepts ...
  EXPECT_EQ(tcp_round_trip(port, "between"), "between");
  relay next(tcp_args(port, echo.port()));
  // ... then it passes the listener on and accepts no more.
  EXPECT_TRUE(
      wait_until([&] { return port_holders(socket_protocol::tcp, port, workers).empty(); }));
  EXPECT_EQ(port_holders(socket_protocol::tcp, port, {next.pid()}).size(), 1u);
  EXPECT_EQ(next.exit_status(0ms), -1) << next.errors();
  EXPECT_EQ(tcp_round_trip(port, "next"), "next");
  ASSERT_TRUE(kept.send_all("after"));
  EXPECT_EQ(kept.receive(5), "after");
  // SIGTERM to the old worker ends it with its connections.
  for (pid_t w : workers) ::kill(w, SIGTERM);
  EXPECT_TRUE(kept.closed_by_peer(2000));
  EXPECT_TRUE(wait_until(
      [&] {
        for (pid_t w : workers)
          if (process_exists(w)) return false;
        return true;
      },
      2s));
}

// On a loaded machine the worker may see its started process end well after
// the new relay first asks (here it is held stopped meanwhile): the new
// relay keeps asking while the worker runs, past its 200 ms for a port in
// use, and the listener still passes on whole.
TEST(tcp_relay, a_worker_slow_to_open_its_handover_still_hands_the_listener_over) {
  echo_server echo;
  int port = free_port();
  relay r(tcp_args(port, echo.port()));
  ASSERT_TRUE(accepting(port));
  std::vector<pid_t> workers = r.workers();
  ASSERT_FALSE(workers.empty());
  tcp_connection kept(port);
  ASSERT_TRUE(kept.send_all("before"));
  ASSERT_EQ(kept.receive(6), "before");
  for (pid_t w : workers) ::kill(w, SIGSTOP);
  ::kill(r.pid(), SIGTERM);
  EXPECT_EQ(r.exit_status(2s), 128 + SIGTERM);
  relay next(tcp_args(port, echo.port()));
  EXPECT_EQ(next.exit_status(800ms), -1) << "gave up on the port: " << next.errors();
  for (pid_t w : workers) ::kill(w, SIGCONT);
  EXPECT_TRUE(
      wait_until([&] { return port_holders(socket_protocol::tcp, port, {next.pid()}).size() == 1; }));
  EXPECT_EQ(next.exit_status(0ms), -1) << next.errors();
  EXPECT_EQ(tcp_round_trip(port, "next"), "next");
  ASSERT_TRUE(kept.send_all("after"));
  EXPECT_EQ(kept.receive(5), "after");
  for (pid_t w : workers) ::kill(w, SIGTERM);
}

// Nobody takes the listener: the window ends, the port closes, the idle
// worker leaves.
TEST(tcp_relay, a_worker_whose_started_process_is_killed_frees_the_port_and_leaves) {
  echo_server echo;
  int port = free_port();
  relay r(tcp_args(port, echo.port()));
  ASSERT_TRUE(accepting(port));
  std::vector<pid_t> workers = r.workers();
  ::kill(r.pid(), SIGKILL);
  EXPECT_TRUE(wait_until(
      [&] {
        for (pid_t w : workers) {
          std::string stat = read_file("/proc/" + std::to_string(w) + "/stat");
          if (!stat.empty() && stat.find(") Z") == std::string::npos) return false;
        }
        return true;
      },
      8s));
  EXPECT_LT(connect_to(port), 0);
}

TEST(tcp_relay, a_taken_port_ends_the_relay_within_half_a_second) {
  backend holder(nullptr);
  auto t0 = std::chrono::steady_clock::now();
  relay r(tcp_args(holder.port(), 1));
  EXPECT_EQ(r.exit_status(500ms), 3);  // address in use
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  EXPECT_NE(r.errors().find("Address already in use"), std::string::npos) << r.errors();
}

TEST(tcp_relay, a_port_freed_within_the_retry_window_is_taken) {
  backend* holder = new backend(nullptr);
  int port = holder->port();
  std::thread release([&] {
    std::this_thread::sleep_for(80ms);
    delete holder;
  });
  relay r(tcp_args(port, 1));
  release.join();
  EXPECT_EQ(r.exit_status(300ms), -1) << r.errors();
  EXPECT_TRUE(accepting(port));
}

TEST(tcp_relay, a_dead_backend_under_load_logs_about_once_a_second) {
  int port = free_port();
  relay r(tcp_args(port, free_port()));
  ASSERT_TRUE(accepting(port));
  for (int i = 0; i < 200; ++i) {
    tcp_connection c(port);
    c.closed_by_peer(500);
  }
  std::string err = r.errors();
  long lines = std::count(err.begin(), err.end(), '\n');
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, 4) << err;
}

// ---------------------------------------------------------------- TCP faults

// A backend that counts its connections and echoes; open() is how many are
// still open on its side.
class counting_echo {
 public:
  counting_echo()
      : b_([this](int fd) {
          ++accepted_;
          ++open_;
          char buf[65536];
          for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            if (::send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) < 0) break;
          }
          --open_;
        }) {}
  int port() const { return b_.port(); }
  int accepted() const { return accepted_; }
  int open() const { return open_; }

 private:
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
  backend b_;
};

// A client that resets while the backend's name is still being looked up:
// nothing of it is touched afterwards, it makes no backend connection, and
// a client that came meanwhile makes exactly one.
TEST(tcp_relay_faults, a_client_reset_during_the_name_lookup_leaves_nothing_behind) {
  counting_echo b;
  int port = free_port();
  relay r(tcp_args(port, b.port(), "1500.slow.test"), with_slow_names());
  ASSERT_TRUE(listening(port));
  int first = connect_to(port);
  ASSERT_GE(first, 0);
  ASSERT_TRUE(wait_until([&] { return !read_child_pids(r.pid()).empty(); }));
  std::this_thread::sleep_for(300ms);  // the lookup is under way: the reset comes during it
  reset_close(first);
  std::optional<tcp_connection> second(std::in_place, port);
  ASSERT_TRUE(second->send_all("second"));
  EXPECT_EQ(second->receive(6, 5000), "second");
  EXPECT_EQ(b.accepted(), 1) << "the reset client made no backend connection";
  second.reset();
  EXPECT_TRUE(wait_until([&] { return b.open() == 0; })) << "no orphan connection to the backend";
  EXPECT_EQ(tcp_round_trip(port, "after"), "after");
  EXPECT_EQ(r.errors().find("Sanitizer"), std::string::npos) << r.errors();
}

// Bulk traffic both ways, then the client resets (SO_LINGER 0), at another
// moment in every round: the worker survives all of it.
TEST(tcp_relay_faults, resets_during_full_duplex_bulk_traffic_leave_the_worker_serving) {
  counting_echo b;
  int port = free_port();
  relay r(tcp_args(port, b.port()));
  ASSERT_TRUE(accepting(port));
  std::vector<pid_t> workers = r.workers();
  std::string block(1 << 20, 'd');
  char buf[1 << 16];
  for (int round = 0; round < 12; ++round) {
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(10 + 7 * round);
    size_t sent = 0, got = 0;
    while (std::chrono::steady_clock::now() < until) {
      ssize_t w = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
      if (w > 0) sent += static_cast<size_t>(w);
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) got += static_cast<size_t>(n);
    }
    EXPECT_GT(sent, 0u);
    reset_close(fd);
  }
  EXPECT_EQ(tcp_round_trip(port, "alive"), "alive");
  EXPECT_EQ(r.workers(), workers) << "the worker never died: " << r.errors();
  EXPECT_EQ(r.errors().find("Sanitizer"), std::string::npos) << r.errors();
}

#if !defined(PORTFWD_SANITIZED)
// Connections whose readers never read, both ways: each stalled direction
// holds at most one 64 KiB buffer.
TEST(tcp_relay_faults, a_stalled_direction_holds_at_most_64_kib) {
  std::atomic<bool> stop{false};
  backend b([&](int fd) {
    // Never reads; writes until the relay stops taking more.
    int small = 16384;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string block(1 << 16, 'b');
    while (!stop) {
      if (::send(fd, block.data(), block.size(), MSG_NOSIGNAL) < 0) {
        if (errno != EAGAIN) break;
        std::this_thread::sleep_for(10ms);
      }
    }
  });
  int port = free_port();
  relay r(tcp_args(port, b.port()));
  ASSERT_TRUE(accepting(port));
  std::vector<pid_t> workers = r.workers();
  ASSERT_EQ(workers.size(), 1u);
  constexpr int kConnections = 100;
  std::vector<int> fds;
  auto stable_rss = [&] {
    std::uint64_t last = 0, now = resident_kib(workers[0]);
    wait_until([&] {
      std::this_thread::sleep_for(100ms);
      last = now;
      now = resident_kib(workers[0]);
      return now == last;
    });
    return now;
  };
  std::uint64_t before = stable_rss();
  for (int i = 0; i < kConnections; ++i) {
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    int small = 16384;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    fds.push_back(fd);
  }
  // Writes until nothing more is taken, never reads.
  ASSERT_TRUE(fill_until_stalled(fds));
  std::uint64_t after = stable_rss();
  stop = true;
  for (int fd : fds) ::close(fd);
  double per_direction = static_cast<double>(after - before) / (2 * kConnections);
  RecordProperty("kib_per_stalled_direction", std::to_string(per_direction));
  EXPECT_LE(per_direction, 64.0) << before << " KiB -> " << after << " KiB";
}
#endif

// kill -9 of the worker (the OOM killer, say) costs only its connections:
// a client right after is served by a new worker, and again after a
// second kill.
TEST(tcp_relay_faults, a_killed_worker_is_replaced_for_the_next_client) {
  echo_server echo;
  int port = free_port();
  relay r(tcp_args(port, echo.port()));
  ASSERT_TRUE(accepting(port));
  for (int kill = 0; kill < 2; ++kill) {
    std::vector<pid_t> workers = r.workers();
    ASSERT_EQ(workers.size(), 1u);
    tcp_connection open(port);
    ASSERT_TRUE(open.send_all("x"));
    ASSERT_EQ(open.receive(1), "x");
    ::kill(workers[0], SIGKILL);
    EXPECT_TRUE(open.closed_by_peer(2000)) << "its connections go with it";
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(tcp_round_trip(port, "next", 3000), "next") << r.errors();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_EQ(r.exit_status(0ms), -1) << "the forwarding stays: " << r.errors();
  }
}

// Page loads at one connect every 2 ms: each ends the started process and
// starts a new relay at once, as portfwd does; no client is refused or
// reset, and open connections keep flowing.
TEST(tcp_relay_faults, page_loads_refuse_and_reset_no_client) {
  echo_server echo;
  int port = free_port();
  std::vector<std::unique_ptr<relay>> relays;
  relays.push_back(std::make_unique<relay>(tcp_args(port, echo.port())));
  ASSERT_TRUE(accepting(port));
  tcp_connection kept(port);
  std::atomic<bool> stop{false};
  std::atomic<int> served{0}, refused{0}, broken{0};
  std::thread clients([&] {
    while (!stop) {
      auto next = std::chrono::steady_clock::now() + 2ms;
      int fd = connect_to(port);
      if (fd < 0) {
        ++refused;
      } else {
        char c = 0;
        pollfd p{fd, POLLIN, 0};
        if (::send(fd, "p", 1, MSG_NOSIGNAL) != 1 || ::poll(&p, 1, 3000) != 1 ||
            ::recv(fd, &c, 1, 0) != 1 || c != 'p')
          ++broken;
        else
          ++served;
        ::close(fd);
      }
      std::this_thread::sleep_until(next);
    }
  });
  for (int load = 0; load < 5; ++load) {
    relay& old = *relays.back();
    old.workers();
    ASSERT_TRUE(wait_until([&] { return served > 20 * (load + 1); }));
    ::kill(old.pid(), SIGTERM);
    old.exit_status(2s);
    relays.push_back(std::make_unique<relay>(tcp_args(port, echo.port())));
    ASSERT_TRUE(kept.send_all("k"));
    EXPECT_EQ(kept.receive(1), "k");
  }
  ASSERT_TRUE(wait_until([&] { return served > 150; }));
  stop = true;
  clients.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(broken.load(), 0);
  EXPECT_GT(served.load(), 150);
}

// At the descriptor limit, with an even or an odd number of descriptors
// free: clients beyond what fits wait and are all served, none is dropped.
// Then kill -9 of the started process: a new relay gets the port, from the
// worker or after it, and clients are served again.
TEST(tcp_relay_faults, at_the_descriptor_limit_clients_wait_and_a_new_relay_gets_the_port) {
  for (rlim_t limit : {64, 65}) {
    SCOPED_TRACE(limit);
    echo_server echo;
    int port = free_port();
    relay r(tcp_args(port, echo.port()), {{}, limit});
    ASSERT_TRUE(listening(port));
    constexpr int kClients = 60;
    std::vector<int> fds;
    for (int i = 0; i < kClients; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fds.push_back(fd);
    }
    // Each client sends once it is connected, reads its echo, then closes.
    int served = 0, dropped = 0;
    std::vector<int> state(kClients, 0);  // 0 connecting, 1 sent, 2 done
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (served + dropped < kClients && std::chrono::steady_clock::now() < deadline) {
      std::vector<pollfd> p;
      std::vector<int> who;
      for (int i = 0; i < kClients; ++i)
        if (state[i] < 2) {
          p.push_back({fds[i], static_cast<short>(state[i] ? POLLIN : POLLOUT), 0});
          who.push_back(i);
        }
      ::poll(p.data(), p.size(), 200);
      for (size_t k = 0; k < p.size(); ++k) {
        if (!p[k].revents) continue;
        int i = who[k];
        std::string msg = std::to_string(i);
        msg.insert(0, 1, 'c').push_back(';');
        if (state[i] == 0) {
          if (::send(fds[i], msg.data(), msg.size(), MSG_NOSIGNAL) == ssize_t(msg.size()))
            state[i] = 1;
          continue;
        }
        char buf[64];
        ssize_t n = ::recv(fds[i], buf, sizeof buf, 0);
        if (n < 0 && errno == EAGAIN) continue;
        if (n > 0 && std::string(buf, size_t(n)) == msg)
          ++served;
        else
          ++dropped;
        state[i] = 2;
        ::close(fds[i]);
      }
    }
    EXPECT_EQ(dropped, 0);
    EXPECT_EQ(served, kClients) << r.errors();
    for (int i = 0; i < kClients; ++i)
      if (state[i] < 2) ::close(fds[i]);
    r.workers();
    ::kill(r.pid(), SIGKILL);
    r.exit_status(2s);
    relay next(tcp_args(port, echo.port()));
    EXPECT_TRUE(wait_until([&] { return tcp_round_trip(port, "new", 500) == "new"; }, 8s))
        << next.errors();
    EXPECT_EQ(next.exit_status(0ms), -1) << next.errors();
  }
}

// A backend that never answers the handshake: the client is closed when
// the connect timeout passes (30 s; shortened here).
TEST(tcp_relay_faults, a_backend_that_never_answers_is_given_up) {
  // A listener whose one-slot queue is full drops further SYNs.
  backend hanging(nullptr, 0);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(hanging.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  int port = free_port();
  relay r(tcp_args(port, hanging.port()), {{"PORTFWD_RELAY_CONNECT_TIMEOUT_MS=800"}, 0});
  ASSERT_TRUE(listening(port));
  auto t0 = std::chrono::steady_clock::now();
  tcp_connection c(port);
  ASSERT_TRUE(c.send_all("anyone?"));
  EXPECT_TRUE(c.closed_by_peer(5000));
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 700ms);
  EXPECT_LT(waited, 3s);
  EXPECT_NE(r.errors().find("超时"), std::string::npos) << r.errors();
  for (int fd : fillers) ::close(fd);
}

// The client resets while the other direction waits for a backend that
// never reads: the reset reaches the backend at once.
TEST(tcp_relay_faults, a_reset_is_passed_on_while_the_other_direction_is_stalled) {
  std::atomic<bool> backend_saw_end{false};
  backend b([&](int fd) {
    int small = 16384;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 4000) == 1) backend_saw_end = true;
  });
  int port = free_port();
  relay r(tcp_args(port, b.port()));
  // No probe connection: the backend sees the tested one alone.
  ASSERT_TRUE(listening(port));
  int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // The relay holds bytes it cannot write on.
  ASSERT_TRUE(fill_until_stalled({fd}));
  reset_close(fd);
  EXPECT_TRUE(wait_until([&] { return backend_saw_end.load(); }, 2s));
}

// A forwarding to its own listen address would accept itself without end;
// the relay refuses to connect there.
TEST(tcp_relay_faults, a_backend_at_the_relays_own_address_is_refused) {
  int port = free_port();
  relay r(tcp_args(port, port));
  ASSERT_TRUE(listening(port));
  tcp_connection c(port);
  EXPECT_TRUE(c.closed_by_peer(2000));
  size_t descriptors = 0;
  for (pid_t p : r.family()) descriptors += open_descriptors(p);
  EXPECT_LT(descriptors, 40u);
  EXPECT_NE(r.errors().find("自己的监听地址"), std::string::npos) << r.errors();
}

// ---------------------------------------------------------------- UDP

// A UDP backend that answers each datagram with "{datagram}@{sender port}",
// so a reply names the peer it was meant for.
class tagging_udp_backend {
 public:
  tagging_udp_backend() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Room for a burst of thousands of first datagrams.
    int room = 32 << 20;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      char buf[2048];
      for (;;) {
        sockaddr_in from{};
        socklen_t l = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &l);
        if (n <= 0) return;  // shut down
        std::string reply = std::string(buf, static_cast<size_t>(n));
        ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), l);
      }
    });
  }
  ~tagging_udp_backend() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(udp_relay, fifty_peers_starting_together_each_get_only_their_own_replies) {
  tagging_udp_backend b;
  int port = free_port();
  relay r(udp_args(port, b.port()));
  ASSERT_TRUE(wait_until([&] { return udp_round_trip(port, "warm", 200) == "warm"; }));
  constexpr int kPeers = 50, kEach = 20;
  std::vector<int> fds;
  for (int i = 0; i < kPeers; ++i) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fds.push_back(fd);
  }
  // In each round every peer sends before anyone reads, so the first round's
  // datagrams from all fifty arrive while no peer has its own socket yet.
  int wrong = 0, received = 0;
  for (int k = 0; k < kEach; ++k) {
    for (int i = 0; i < kPeers; ++i) {
      std::string d = "peer" + std::to_string(i) + "#" + std::to_string(k);
      ::send(fds[i], d.data(), d.size(), 0);
    }
    for (int i = 0; i < kPeers; ++i) {
      pollfd p{fds[i], POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buf[256];
      ssize_t n = ::recv(fds[i], buf, sizeof buf, 0);
      if (n <= 0) continue;
      ++received;
      if (std::string(buf, static_cast<size_t>(n)).rfind("peer" + std::to_string(i) + "#", 0) != 0)
        ++wrong;
    }
  }
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(wrong, 0);
  EXPECT_GE(received, kPeers * kEach * 99 / 100);
  EXPECT_EQ(r.family().size(), 1u) << "one process whatever the number of peers";
}

TEST(udp_relay, a_silent_peer_is_dropped_after_the_idle_time) {
  tagging_udp_backend b;
  int port = free_port();
  relay r(udp_args(port, b.port(), 1));
  ASSERT_TRUE(wait_until([&] { return udp_round_trip(port, "one", 200) == "one"; }));
  size_t with_peer = 0;
  ASSERT_TRUE(wait_until([&] { return (with_peer = open_descriptors(r.pid())) > 0; }));
  EXPECT_TRUE(wait_until([&] { return open_descriptors(r.pid()) <= with_peer - 2; }, 3s))
      << "the peer's two sockets are closed";
  EXPECT_EQ(udp_round_trip(port, "two", 500), "two") << "a returning peer is served again";
}

TEST(udp_relay, the_byte_counters_grow_by_exactly_the_bytes_moved) {
  tagging_udp_backend b;
  int port = free_port();
  relay r(udp_args(port, b.port()));
  // A reply that has arrived was read and written by the relay both ways:
  // the counters hold it.
  ASSERT_TRUE(wait_until([&] { return udp_round_trip(port, "w", 200) == "w"; }));
  auto before = *read_io_counters(r.pid());
  std::string payload(1000, 'u');
  for (int i = 0; i < 10; ++i) ASSERT_EQ(udp_round_trip(port, payload, 1000), payload);
  auto after = *read_io_counters(r.pid());
  // Each datagram is read once and written once, each way.
  EXPECT_EQ(after.read_chars - before.read_chars, 2 * 10 * payload.size());
  EXPECT_EQ(after.written_chars - before.written_chars, 2 * 10 * payload.size());
}

TEST(udp_relay, a_taken_port_ends_the_relay) {
  int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int port = free_port();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a);
  relay r(udp_args(port, 1));
  EXPECT_EQ(r.exit_status(500ms), 3);
  ::close(holder);
}

// ---------------------------------------------------------------- UDP faults

// Thousands of new peers at once, each sending before any reads, twice: no
// reply reaches another peer, and at most 0.1 % are lost.
TEST(udp_relay_faults, bursts_of_new_peers_get_only_their_own_replies) {
  for (int wanted : {4000, 12000}) {
    // The test holds a socket per peer; the relay two, within a limit of its
    // own (inherited from here), and keeps at most (limit - 32) / 2 peers.
    rlim_t limit = raise_own_descriptor_limit(2 * static_cast<rlim_t>(wanted) + 512);
    int peers = std::min<int>(wanted, static_cast<int>((limit - 64) / 2));
    SCOPED_TRACE(peers);
    if (peers < wanted)
      RecordProperty("peers_within_the_descriptor_limit_of_" + std::to_string(limit), peers);
    tagging_udp_backend b;
    int port = free_port();
    relay r(udp_args(port, b.port()));
    ASSERT_TRUE(wait_until([&] { return udp_round_trip(port, "warm", 200) == "warm"; }));
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<int> fds(static_cast<size_t>(peers));
    for (int i = 0; i < peers; ++i) {
      fds[i] = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ASSERT_GE(fds[i], 0) << std::strerror(errno);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::connect(fds[i], reinterpret_cast<sockaddr*>(&a), sizeof a);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u32 = static_cast<std::uint32_t>(i);
      ::epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
    }
    int wrong = 0, lost = 0;
    for (char round : {'a', 'b'}) {
      std::vector<bool> answered(static_cast<size_t>(peers), false);
      auto tag = [&](int i) { return std::to_string(i).insert(0, 1, round); };
      for (int i = 0; i < peers; ++i) {
        std::string d = tag(i);
        ::send(fds[i], d.data(), d.size(), 0);
      }
      int received = 0;
      auto deadline = std::chrono::steady_clock::now() + 20s;
      std::vector<epoll_event> events(1024);
      while (received < peers && std::chrono::steady_clock::now() < deadline) {
        int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 200);
        for (int k = 0; k < n; ++k) {
          int i = static_cast<int>(events[k].data.u32);
          char buf[64];
          ssize_t got;
          while ((got = ::recv(fds[i], buf, sizeof buf, 0)) > 0) {
            std::string text(buf, static_cast<size_t>(got));
            if (text != tag(i)) {
              ++wrong;
            } else if (!answered[i]) {
              answered[i] = true;
              ++received;
            }
          }
        }
      }
      lost += peers - received;
    }
    for (int fd : fds) ::close(fd);
    ::close(ep);
    EXPECT_EQ(wrong, 0);
    EXPECT_LE(lost, 2 * peers / 1000) << "of " << 2 * peers;
    RecordProperty("lost_of_" + std::to_string(2 * peers), lost);
  }
}

#if !defined(PORTFWD_SANITIZED)
// While the remote name is looked up, what is held for all peers together
// stays within 4 MiB, however much they send.
TEST(udp_relay_faults, datagrams_held_during_a_slow_lookup_are_capped) {
  tagging_udp_backend b;
  int port = free_port();
  relay r(udp_args(port, b.port(), 600, "2500.slow.test"), with_slow_names());
  ASSERT_TRUE(udp_bound(port));
  std::uint64_t before = resident_kib(r.pid());
  std::string datagram(60000, 'h');
  std::vector<int> fds;
  for (int i = 0; i < 40; ++i) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int room = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    for (int k = 0; k < 64; ++k) ::send(fd, datagram.data(), datagram.size(), MSG_DONTWAIT);
    fds.push_back(fd);
  }
  std::uint64_t peak = before;
  // Until the lookup has answered and the held datagrams have gone on.
  wait_until(
      [&] {
        peak = std::max(peak, resident_kib(r.pid()));
        pollfd p{fds[0], POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
      },
      8s);
  for (int fd : fds) ::close(fd);
  EXPECT_LT(peak - before, 10u * 1024) << before << " KiB -> " << peak << " KiB";
}
#endif

// With the local ports for remote sockets used up, a new peer takes the
// sockets of the one silent longest.  Runs in a network namespace of its
// own with 20 local ports (root only).
TEST(udp_relay_faults, when_local_ports_run_out_the_longest_silent_peer_makes_room) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a network namespace of its own (root)";
  if (!std::getenv("PORTFWD_RELAY_TEST_NETNS")) {
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::string command = "PORTFWD_RELAY_TEST_NETNS=1 unshare --net -- '" + self +
                          "' "
                          "--gtest_filter=udp_relay_faults.when_local_ports_run_out_the_longest_"
                          "silent_peer_makes_room"
                          " 2>&1";
    FILE* out = ::popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string text;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, out)) text.append(buf, n);
    int status = ::pclose(out);
    EXPECT_EQ(status, 0) << text;
    EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
    return;
  }
  // In the namespace: loopback up, 20 local ports.
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq lo{};
  std::strcpy(lo.ifr_name, "lo");
  ASSERT_EQ(::ioctl(s, SIOCGIFFLAGS, &lo), 0);
  lo.ifr_flags |= IFF_UP;
  ASSERT_EQ(::ioctl(s, SIOCSIFFLAGS, &lo), 0);
  ::close(s);
  write_file("/proc/sys/net/ipv4/ip_local_port_range", "40000 40019");
  tagging_udp_backend b;
  int port = 20002;
  relay r(udp_args(port, b.port()));
  ASSERT_TRUE(udp_bound(port));
  int answered = 0;
  for (int i = 0; i < 45; ++i) {
    // Each peer from a port of its own outside the local range.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(static_cast<uint16_t>(21000 + i));
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    sockaddr_in to = from;
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::string d = std::to_string(i).insert(0, 1, 'n');
    ::send(fd, d.data(), d.size(), 0);
    pollfd p{fd, POLLIN, 0};
    char buf[64];
    if (::poll(&p, 1, 2000) == 1 && ::recv(fd, buf, sizeof buf, 0) == ssize_t(d.size())) ++answered;
    ::close(fd);
  }
  EXPECT_EQ(answered, 45) << r.errors();
}

}  // namespace
}  // namespace portfwd
