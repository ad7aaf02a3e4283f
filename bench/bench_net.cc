// Network peers for the data-path measurements of bench/run, so that the
// far ends are never the bottleneck (all on 127.0.0.1):
//
//   bench_net tcp_echo PORT                 echoes every TCP connection (epoll)
//   bench_net udp_echo PORT                 echoes every datagram to its sender
//   bench_net udp_rtt PORT PEERS SECONDS    PEERS sockets started together, each
//                                           in lock-step ping-pong; prints
//                                           "round_trips_per_s R sent S received
//                                           V lost L wrong W" (wrong: a reply that
//                                           names another peer)
//   bench_net hold PORT N                   opens N connections at once, sends a
//                                           byte on each, prints "established_s T
//                                           ok K" once all echoed, then holds them
//                                           until standard input closes
//   bench_net stall_backend PORT            accepts, never reads, writes to each
//                                           connection until it takes no more
//   bench_net stall PORT N                  opens N connections, writes to each
//                                           until nothing more is taken for
//                                           200 ms (never reads), prints
//                                           "stalled N", holds them until
//                                           standard input closes
//   bench_net connect_loop PORT MICROS      a connection every MICROS through an
//                                           echo, one byte there and back, until
//                                           standard input closes; prints
//                                           "served S refused R broken B"
//   bench_net udp_burst PORT PEERS          PEERS new sockets each send one
//                                           datagram before any reads, twice;
//                                           prints "sent S received R lost L
//                                           wrong W"
//
// Each runs until killed (the servers) or done; nothing here is part of the
// program.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

void raise_limit() {
  rlimit l{};
  ::getrlimit(RLIMIT_NOFILE, &l);
  l.rlim_cur = l.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &l);
}

int tcp_echo(int port) {
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 4096) != 0) {
    std::perror("listen");
    return 1;
  }
  int ep = ::epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = ls;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, ls, &ev);
  std::vector<char> buf(256 * 1024);
  epoll_event events[256];
  for (;;) {
    int n = ::epoll_wait(ep, events, 256, -1);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == ls) {
        for (;;) {
          int c = ::accept4(ls, nullptr, nullptr, SOCK_NONBLOCK);
          if (c < 0) break;
          epoll_event cev{};
          cev.events = EPOLLIN;
          cev.data.fd = c;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        }
        continue;
      }
      ssize_t r = ::read(fd, buf.data(), buf.size());
      if (r <= 0) {
        if (r < 0 && errno == EAGAIN) continue;
        ::close(fd);
        continue;
      }
      // Echo what came; block briefly if the peer is slow (a bench peer reads).
      ssize_t off = 0;
      while (off < r) {
        ssize_t w = ::write(fd, buf.data() + off, static_cast<size_t>(r - off));
        if (w > 0) {
          off += w;
        } else if (w < 0 && errno == EAGAIN) {
          pollfd p{fd, POLLOUT, 0};
          ::poll(&p, 1, 1000);
        } else {
          break;
        }
      }
    }
  }
}

int udp_echo(int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int big = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  sockaddr_in a = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("bind");
    return 1;
  }
  char buf[65536];
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n >= 0)
      ::sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

int udp_rtt(int port, int peers, double seconds) {
  raise_limit();
  std::vector<int> fds;
  sockaddr_in a = loopback(port);
  for (int i = 0; i < peers; ++i) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fds.push_back(fd);
  }
  std::vector<unsigned long> seq(peers, 0);
  std::vector<clock_type::time_point> sent_at(peers);
  unsigned long sent = 0, received = 0, lost = 0, wrong = 0;
  char payload[64];
  auto send_one = [&](int i) {
    std::memset(payload, 'x', sizeof payload);
    int len = std::snprintf(payload, sizeof payload, "%d:%lu:", i, ++seq[i]);
    payload[len] = 'x';
    ::send(fds[i], payload, sizeof payload, 0);
    sent_at[i] = clock_type::now();
    ++sent;
  };
  auto start = clock_type::now();
  auto end = start + std::chrono::duration_cast<clock_type::duration>(
                         std::chrono::duration<double>(seconds));
  for (int i = 0; i < peers; ++i) send_one(i);  // all start together
  std::vector<pollfd> p(peers);
  char buf[256];
  while (clock_type::now() < end) {
    for (int i = 0; i < peers; ++i) p[i] = {fds[i], POLLIN, 0};
    ::poll(p.data(), p.size(), 20);
    auto now = clock_type::now();
    for (int i = 0; i < peers; ++i) {
      if (p[i].revents & POLLIN) {
        ssize_t n = ::recv(fds[i], buf, sizeof buf - 1, 0);
        if (n > 0) {
          buf[n] = 0;
          int who = -1;
          unsigned long s = 0;
          std::sscanf(buf, "%d:%lu:", &who, &s);
          if (who != i) {
            ++wrong;
            continue;
          }
          if (s != seq[i]) continue;  // a late reply to a datagram counted lost
          ++received;
          if (now < end) send_one(i);
        }
      } else if (now - sent_at[i] > std::chrono::milliseconds(200)) {
        ++lost;  // no reply in 200 ms: counted lost, the next one goes
        if (now < end) send_one(i);
      }
    }
  }
  double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
  std::printf("round_trips_per_s %.1f sent %lu received %lu lost %lu wrong %lu\n",
              received / elapsed, sent, received, lost, wrong);
  return 0;
}

int hold(int port, int n) {
  raise_limit();
  sockaddr_in a = loopback(port);
  std::vector<int> fds;
  auto start = clock_type::now();
  for (int i = 0; i < n; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fds.push_back(fd);
  }
  std::vector<int> state(n, 0);  // 0 connecting, 1 sent, 2 echoed
  int done = 0;
  std::vector<pollfd> p;
  while (done < n && clock_type::now() - start < std::chrono::seconds(30)) {
    p.clear();
    std::vector<int> which;
    for (int i = 0; i < n; ++i)
      if (state[i] < 2) {
        p.push_back({fds[i], static_cast<short>(state[i] == 0 ? POLLOUT : POLLIN), 0});
        which.push_back(i);
      }
    ::poll(p.data(), p.size(), 100);
    for (size_t k = 0; k < p.size(); ++k) {
      if (!p[k].revents) continue;
      int i = which[k];
      if (state[i] == 0) {
        if (::send(fds[i], "h", 1, MSG_NOSIGNAL) == 1) state[i] = 1;
      } else {
        char c;
        if (::recv(fds[i], &c, 1, 0) == 1) {
          state[i] = 2;
          ++done;
        }
      }
    }
  }
  double t = std::chrono::duration<double>(clock_type::now() - start).count();
  std::printf("established_s %.4f ok %d\n", t, done);
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  for (int fd : fds) ::close(fd);
  return 0;
}

// Until standard input closes (the bench's signal to stop).
void wait_for_stdin_close() {
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

int stall_backend(int port) {
  raise_limit();
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1, small = 16384;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(ls, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a = loopback(port);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 4096) != 0) {
    std::perror("listen");
    return 1;
  }
  std::vector<char> block(1 << 16, 'b');
  std::vector<int> open;
  for (;;) {
    pollfd p{ls, POLLIN, 0};
    ::poll(&p, 1, 50);
    for (int c; (c = ::accept4(ls, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) open.push_back(c);
    for (int c : open)
      while (::send(c, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
      }
  }
}

int stall(int port, int n) {
  raise_limit();
  sockaddr_in a = loopback(port);
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 16384;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::perror("connect");
      return 1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    fds.push_back(fd);
  }
  std::vector<char> block(1 << 16, 'c');
  auto quiet_since = clock_type::now();
  auto start = quiet_since;
  while (clock_type::now() - quiet_since < std::chrono::milliseconds(200) &&
         clock_type::now() - start < std::chrono::seconds(60)) {
    bool took = false;
    for (int fd : fds)
      while (::send(fd, block.data(), block.size(), MSG_NOSIGNAL) > 0) took = true;
    if (took) quiet_since = clock_type::now();
    ::usleep(20000);
  }
  std::printf("stalled %d\n", n);
  std::fflush(stdout);
  wait_for_stdin_close();
  return 0;
}

int connect_loop(int port, int micros) {
  sockaddr_in a = loopback(port);
  int flags = ::fcntl(0, F_GETFL);
  ::fcntl(0, F_SETFL, flags | O_NONBLOCK);
  unsigned long served = 0, refused = 0, broken = 0;
  for (;;) {
    char c;
    ssize_t r = ::read(0, &c, 1);
    if (r == 0 || (r < 0 && errno != EAGAIN)) break;
    auto next = clock_type::now() + std::chrono::microseconds(micros);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ++refused;
    } else {
      pollfd p{fd, POLLIN, 0};
      if (::send(fd, "p", 1, MSG_NOSIGNAL) == 1 && ::poll(&p, 1, 3000) == 1 &&
          ::recv(fd, &c, 1, 0) == 1)
        ++served;
      else
        ++broken;
    }
    ::close(fd);
    auto left = next - clock_type::now();
    if (left > clock_type::duration::zero())
      ::usleep(static_cast<useconds_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(left).count()));
  }
  std::printf("served %lu refused %lu broken %lu\n", served, refused, broken);
  return 0;
}

int udp_burst(int port, int peers) {
  raise_limit();
  sockaddr_in a = loopback(port);
  std::vector<int> fds(peers);
  int ep = ::epoll_create1(0);
  for (int i = 0; i < peers; ++i) {
    fds[i] = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (fds[i] < 0) {
      std::perror("socket");
      return 1;
    }
    ::connect(fds[i], reinterpret_cast<sockaddr*>(&a), sizeof a);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<std::uint32_t>(i);
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
  }
  unsigned long sent = 0, received = 0, wrong = 0;
  for (char round : {'a', 'b'}) {
    std::vector<char> answered(peers, 0);
    char text[32];
    for (int i = 0; i < peers; ++i) {
      int len = std::snprintf(text, sizeof text, "%c%d", round, i);
      if (::send(fds[i], text, static_cast<size_t>(len), 0) == len) ++sent;
    }
    unsigned long got = 0;
    auto deadline = clock_type::now() + std::chrono::seconds(10);
    epoll_event events[1024];
    while (got < static_cast<unsigned long>(peers) && clock_type::now() < deadline) {
      int n = ::epoll_wait(ep, events, 1024, 200);
      for (int k = 0; k < n; ++k) {
        int i = static_cast<int>(events[k].data.u32);
        char buf[64];
        ssize_t r;
        while ((r = ::recv(fds[i], buf, sizeof buf - 1, 0)) > 0) {
          buf[r] = 0;
          int len = std::snprintf(text, sizeof text, "%c%d", round, i);
          if (r != len || std::memcmp(buf, text, static_cast<size_t>(len)) != 0) {
            ++wrong;
          } else if (!answered[i]) {
            answered[i] = 1;
            ++got;
          }
        }
      }
    }
    received += got;
  }
  std::printf("sent %lu received %lu lost %lu wrong %lu\n", sent, received, sent - received,
              wrong);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "";
  if (what == "tcp_echo" && argc == 3) return tcp_echo(std::stoi(argv[2]));
  if (what == "udp_echo" && argc == 3) return udp_echo(std::stoi(argv[2]));
  if (what == "udp_rtt" && argc == 5)
    return udp_rtt(std::stoi(argv[2]), std::stoi(argv[3]), std::stod(argv[4]));
  if (what == "hold" && argc == 4) return hold(std::stoi(argv[2]), std::stoi(argv[3]));
  if (what == "stall_backend" && argc == 3) return stall_backend(std::stoi(argv[2]));
  if (what == "stall" && argc == 4) return stall(std::stoi(argv[2]), std::stoi(argv[3]));
  if (what == "connect_loop" && argc == 4)
    return connect_loop(std::stoi(argv[2]), std::stoi(argv[3]));
  if (what == "udp_burst" && argc == 4) return udp_burst(std::stoi(argv[2]), std::stoi(argv[3]));
  std::fprintf(stderr, "usage: see the comment at the top of bench_net.cc\n");
  return 2;
}
