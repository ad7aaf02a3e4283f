// portfwd's own relay as a black box: the binary started with socat's
// argument vectors, real sockets on loopback, the bytes and the processes
// measured from outside.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "support/test_support.h"
#include "sys/process_table.h"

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

// The relay binary started as socat would be, its stderr in a file.
class relay {
 public:
  explicit relay(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"socat"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, log_.file("stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::posix_spawn(&pid_, PORTFWD_RELAY, &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~relay() {
    for (pid_t w : family()) ::kill(w, SIGKILL);
    if (!reaped_) ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  // The started process and its workers, while they live.
  std::vector<pid_t> family() const {
    std::vector<pid_t> all;
    if (!reaped_ && process_exists(pid_)) all.push_back(pid_);
    for (pid_t c : read_child_pids(pid_)) all.push_back(c);
    for (pid_t w : workers_seen_) all.push_back(w);
    return all;
  }
  // The workers of a TCP relay (one per CPU, at most three).
  std::vector<pid_t> workers() {
    std::vector<pid_t> found;
    wait_until([&] { return !(found = read_child_pids(pid_)).empty(); });
    std::this_thread::sleep_for(50ms);  // all forked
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

std::vector<std::string> udp_args(int port, int backend_port, int idle = 600) {
  return {"-T", std::to_string(idle), "UDP4-LISTEN:" + std::to_string(port) + ",reuseaddr,fork",
          "UDP4:127.0.0.1:" + std::to_string(backend_port)};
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

// Also: a worker that retires hands its counts to the started process.
TEST(tcp_relay, the_byte_counters_grow_by_exactly_the_bytes_moved) {
  echo_server echo;
  int port = free_port();
  relay r(tcp_args(port, echo.port()));
  ASSERT_TRUE(accepting(port));
  std::vector<pid_t> workers = r.workers();
  auto sum = [&] {
    io_counters total;
    for (pid_t w : workers) {
      auto c = *read_io_counters(w);
      total.read_chars += c.read_chars;
      total.written_chars += c.written_chars;
    }
    return total;
  };
  io_counters before_workers = sum();
  auto before_started = *read_io_counters(r.pid());
  constexpr size_t kBytes = 3 << 20;
  {
    tcp_connection c(port);
    ASSERT_TRUE(c.send_all(std::string(kBytes, 'q')));
    ASSERT_EQ(c.receive(kBytes, 10000).size(), kBytes);
  }
  // Each byte is read once and written once, each way.
  ASSERT_TRUE(
      wait_until([&] { return sum().read_chars - before_workers.read_chars >= 2 * kBytes; }));
  std::this_thread::sleep_for(200ms);
  io_counters after = sum();
  EXPECT_EQ(after.read_chars - before_workers.read_chars, 2 * kBytes);
  EXPECT_EQ(after.written_chars - before_workers.written_chars, 2 * kBytes);
  auto started = *read_io_counters(r.pid());
  EXPECT_EQ(started.read_chars, before_started.read_chars);
  EXPECT_EQ(started.written_chars, before_started.written_chars);
  // An idle worker leaves after 10 s; its counters pass to the started
  // process that reaps it, and the next client gets a new worker.
  ASSERT_TRUE(wait_until([&] { return r.workers().empty(); }, 15s));
  auto folded = *read_io_counters(r.pid());
  EXPECT_EQ(folded.read_chars, before_started.read_chars + after.read_chars);
  EXPECT_EQ(folded.written_chars, before_started.written_chars + after.written_chars);
  EXPECT_EQ(tcp_round_trip(port, "again"), "again");
  EXPECT_EQ(r.workers().size(), 1u);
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

TEST(tcp_relay, ending_the_started_process_keeps_open_connections_ending_the_worker_cuts_them) {
  echo_server echo;
  int port = free_port();
  relay r(tcp_args(port, echo.port()));
  ASSERT_TRUE(accepting(port));
  std::vector<pid_t> workers = r.workers();
  tcp_connection kept(port);
  ASSERT_EQ(tcp_round_trip(port, "x"), "x");
  ASSERT_TRUE(kept.send_all("before"));
  ASSERT_EQ(kept.receive(6), "before");
  ::kill(r.pid(), SIGTERM);
  EXPECT_EQ(r.exit_status(2s), 128 + SIGTERM);
  // The port is free at once (a new relay can take it) ...
  EXPECT_TRUE(wait_until([&] { return connect_to(port) < 0; }, 1s));
  relay next(tcp_args(port, echo.port()));
  EXPECT_TRUE(accepting(port));
  // ... and the open connection still carries bytes.
  ASSERT_TRUE(kept.send_all("after"));
  EXPECT_EQ(kept.receive(5), "after");
  // SIGTERM to the old workers ends them with their connections.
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

TEST(tcp_relay, an_idle_worker_leaves_with_its_started_process) {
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
      2s));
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

// ---------------------------------------------------------------- UDP

// A UDP backend that answers each datagram with "{datagram}@{sender port}",
// so a reply names the peer it was meant for.
class tagging_udp_backend {
 public:
  tagging_udp_backend() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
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
  ASSERT_TRUE(wait_until([&] { return udp_round_trip(port, "w", 200) == "w"; }));
  std::this_thread::sleep_for(100ms);
  auto before = *read_io_counters(r.pid());
  std::string payload(1000, 'u');
  for (int i = 0; i < 10; ++i) ASSERT_EQ(udp_round_trip(port, payload, 1000), payload);
  std::this_thread::sleep_for(100ms);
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

}  // namespace
}  // namespace portfwd
