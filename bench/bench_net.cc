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

#include <chrono>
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

}  // namespace

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "";
  if (what == "tcp_echo" && argc == 3) return tcp_echo(std::stoi(argv[2]));
  if (what == "udp_echo" && argc == 3) return udp_echo(std::stoi(argv[2]));
  if (what == "udp_rtt" && argc == 5)
    return udp_rtt(std::stoi(argv[2]), std::stoi(argv[3]), std::stod(argv[4]));
  if (what == "hold" && argc == 4) return hold(std::stoi(argv[2]), std::stoi(argv[3]));
  std::fprintf(stderr, "usage: see the comment at the top of bench_net.cc\n");
  return 2;
}
