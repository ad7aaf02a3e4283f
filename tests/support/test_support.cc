/*
 * Provides helpers the tests share: scratch and working directories remembered as this process's
 * own, free ports claimed across test processes running side by side, a movable clock, a TCP and
 * UDP echo server, small TCP, UDP and HTTP clients, polling waits, and sweeps that SIGKILL
 * leftover relays. Claims and directories feed the sweep. A process is killed only when its
 * command line mentions a given port and it either descends from this process or carries a
 * PORTFWD_INSTANCE at or below a remembered directory. An atexit hook, registered with the first
 * claim, sweeps every claimed port again.
 */
#include "support/test_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

#include "relay/relay_rule.h"
#include "support/relay_fixture.h"
#include "sys/child_process.h"
#include "sys/clock.h"
#include "sys/process_table.h"
#include "sys/socket_table.h"

namespace portfwd::support {

namespace {

// The directories this test process made or ran in: relays marked with one of
// them were started by it.
std::mutex own_directories_lock;
// Never freed, so it stays valid for code that runs at exit after static destructors. It is seeded
// with the working directory current at first use.
std::set<std::string>& own_directories() {
  static std::set<std::string>* dirs =
      new std::set<std::string>{std::filesystem::current_path().string()};
  return *dirs;
}

void note_own_directory(const std::string& dir) {
  std::lock_guard<std::mutex> lock(own_directories_lock);
  own_directories().insert(dir);
}

// Reads the parent field of /proc/PID/stat, searching from the last ')' because the name in
// parentheses may itself hold spaces or ')'. In "123 (a b) S 45 …", close+2 is 'S' and close+4
// starts "45". A missing or short file gives 0, which ends an ancestor walk.
pid_t parent_of(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 4 > stat.size()) return 0;
  return std::atoi(stat.c_str() + close + 4);
}

// The first test walks parents from pid until it reaches this process or a pid of 1 or less.
// Failing that, the process's environment must hold PORTFWD_INSTANCE equal to one of our
// directories or lying below one.
bool started_by_this_test(pid_t pid) {
  for (pid_t p = pid; p > 1; p = parent_of(p))
    if (p == ::getpid()) return true;
  std::string environ_text = read_file("/proc/" + std::to_string(pid) + "/environ");
  std::lock_guard<std::mutex> lock(own_directories_lock);
  // The program's mark is its working directory: one of ours, or a
  // directory inside one (a disk mounted there, say).
  const std::string key = "PORTFWD_INSTANCE=";
  std::string instance;
  // Walks the NUL-separated entries; a later PORTFWD_INSTANCE entry overwrites an earlier one.
  for (size_t at = 0; at < environ_text.size();) {
    size_t end = environ_text.find('\0', at);
    if (end == std::string::npos) end = environ_text.size();
    if (environ_text.compare(at, key.size(), key) == 0)
      instance = environ_text.substr(at + key.size(), end - at - key.size());
    at = end + 1;
  }
  // An unreadable environ, or one with no mark at all, means the process is not ours.
  if (instance.empty()) return false;
  for (const std::string& dir : own_directories())
    if (instance == dir || instance.rfind(dir + "/", 0) == 0) return true;
  return false;
}

}  // namespace

// mkdtemp replaces the X's with a unique suffix and creates the directory with mode 0700.
// Registering it lets relays marked with it count as this process's own.
scratch_dir::scratch_dir() {
  char tmpl[] = "/tmp/portfwd-test-XXXXXX";
  char* made = ::mkdtemp(tmpl);
  if (!made) throw std::runtime_error("mkdtemp failed");
  path_ = made;
  note_own_directory(path_);
}

// Owner permissions are added back to the top directory first, so remove_all can enter it even if
// a test stripped them. Errors go to ec, so the destructor never throws.
scratch_dir::~scratch_dir() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

// Registers the absolute path the system reports after the change, not the argument as given.
working_dir::working_dir(const std::string& dir) {
  previous_ = std::filesystem::current_path().string();
  std::filesystem::current_path(dir);
  note_own_directory(std::filesystem::current_path().string());
}

// If the earlier directory has gone, the change back fails without a report.
working_dir::~working_dir() {
  std::error_code ec;
  std::filesystem::current_path(previous_, ec);
}

// A file that cannot be opened gives an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates and rewrites the file; failing to open it is silent.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool file_exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// SO_REUSEADDR lets the bind succeed on a port whose earlier sockets sit in TIME_WAIT. Port 0 lets
// the kernel choose; -1 means the bind failed.
int bound_socket(int type, int port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads back the port the kernel chose for a socket bound to 0.
int socket_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// True when poll reports any event on fd within timeout_ms: data, hangup or error.
bool wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) > 0;
}

}  // namespace

namespace {

// Claims a port for this test process's whole life: tests run side by side
// (ctest -j), and a port one found free may not be handed to another before
// the first has bound it.  The claim is an flock on a file named after the
// port, dropped by the system when the process ends, however it ends.
std::vector<int>& claimed_ports() {
  // Never freed, so it is still valid when the exit sweep reads it.
  static std::vector<int>* ports = new std::vector<int>;
  return *ports;
}

// At exit, however the test ended (a failed ASSERT returns before a test's
// own cleanup), the relays it started on its ports are ended: a safety net
// after the test's own sweep, so one clean scan is enough.
void end_relays_of_claimed_ports() { kill_relays_of_ports(claimed_ports(), 1); }

// The directory is made once per user, and making it registers the exit sweep, so the sweep is in
// place from the first claim. A mkdir that fails because the directory exists is ignored; the open
// decides.
bool claim_port(int port) {
  static const std::string dir = [] {
    std::string d = "/tmp/portfwd-test-ports-" + std::to_string(::getuid());
    ::mkdir(d.c_str(), 0700);
    std::atexit(end_relays_of_claimed_ports);
    return d;
  }();
  int fd = ::open((dir + "/" + std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // LOCK_NB makes a port locked by another test process fail at once instead of waiting for it.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  claimed_ports().push_back(port);
  return true;  // the descriptor stays open: the claim lasts as long as we do
}

}  // namespace

namespace {
// Matches any TCP entry on this local port, whatever its state.
bool tcp_port_has_sockets(std::uint16_t port) {
  for (const socket_entry& e : read_socket_table(socket_protocol::tcp))
    if (e.local_port == port) return true;
  return false;
}
}  // namespace

// Binds the zeroed (any) address without SO_REUSEADDR and listens with a backlog of 1. It returns
// -1 if bind or listen fails; the caller owns the descriptor.
int listen_on_any_address(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace {

std::mutex port_claims_lock;  // guards the claims made by this program

// Runs under port_claims_lock. The claim comes first and stays held even when a later check fails,
// so this process neither tries that port again nor leaves it out of the exit sweep. The port must
// then have no TCP socket, bind for both TCP and UDP, and not be reported in use by
// is_port_in_use.
bool take_port_locked(int port) {
  if (!claim_port(port)) return false;
  // A port with any TCP socket on it, even one in TIME_WAIT from the test
  // that had it before, cannot be bound by a listener without
  // SO_REUSEADDR (a test's own holder socket, say).
  if (tcp_port_has_sockets(static_cast<std::uint16_t>(port))) return false;
  int t = bound_socket(SOCK_STREAM, port);
  if (t < 0) return false;
  int u = bound_socket(SOCK_DGRAM, port);
  ::close(t);
  if (u < 0) return false;
  ::close(u);
  return !is_port_in_use(std::to_string(port));
}

}  // namespace

// Each process starts at its own offset: 20000 + (pid mod 300) × 40, so pid 1234 starts at 20000 +
// 34 × 40 = 21360. Parallel processes thus seldom try the same ports first. next wraps from past
// 32000 back to 20000, and 12000 tries cover about the whole range once before giving up.
int free_port() {
  // Ports below the ephemeral range (32768 and up), so no outgoing connection
  // can be handed the port meanwhile.
  std::lock_guard<std::mutex> hold(port_claims_lock);
  static int next = 20000 + (::getpid() % 300) * 40;
  for (int tries = 0; tries < 12000; ++tries) {
    int port = next++;
    if (next > 32000) next = 20000;
    if (take_port_locked(port)) return port;
  }
  throw std::runtime_error("no free port");
}

// Applies the same checks and claim to a port the caller names.
bool take_port(int port) {
  std::lock_guard<std::mutex> hold(port_claims_lock);
  return take_port_locked(port);
}

namespace {
// Counts in steady_clock ticks. The moved clock reports the origin plus all moves, so it stands
// still until something pauses or advances it.
std::atomic<std::chrono::steady_clock::rep> clock_origin{0};
std::atomic<std::chrono::steady_clock::rep> clock_moved_by{0};
monotonic_time moved_now() {
  return monotonic_time(std::chrono::steady_clock::duration(clock_origin.load() +
                                                            clock_moved_by.load()));
}
// A pause returns at once and moves time forward by its full length.
void moved_pause(std::chrono::steady_clock::duration how_long) {
  clock_moved_by += how_long.count();
}
const monotonic_clock kMovedClock{moved_now, moved_pause};
}  // namespace

// Starts from the real steady time, clears earlier moves and installs the clock. Its state is
// global, so a second moved_clock resets the first one's moves, and either destructor uninstalls
// the clock for both.
moved_clock::moved_clock() {
  clock_origin = std::chrono::steady_clock::now().time_since_epoch().count();
  clock_moved_by = 0;
  set_monotonic_clock(&kMovedClock);
}
moved_clock::~moved_clock() { set_monotonic_clock(nullptr); }
// Moves time forward without any pause being asked for.
void moved_clock::advance(std::chrono::steady_clock::duration by) { clock_moved_by += by.count(); }

// Copies the program at PORTFWD_STUBBORN_RELAY once to a per-process path under /tmp with mode
// 0755, and removes the copy at exit. The path is kept in a static string because the function
// given to atexit cannot capture.
const std::string& stubborn_relay_for_anyone() {
  static const std::string path = [] {
    std::string copy = "/tmp/portfwd-stubborn-relay-" + std::to_string(::getpid());
    std::filesystem::copy_file(PORTFWD_STUBBORN_RELAY, copy,
                               std::filesystem::copy_options::overwrite_existing);
    ::chmod(copy.c_str(), 0755);
    static std::string removed_at_exit = copy;
    std::atexit([] { ::unlink(removed_at_exit.c_str()); });
    return copy;
  }();
  return path;
}

// The kernel's comm name for this process, without its trailing newline.
std::string own_name() {
  std::string name = read_file("/proc/self/comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

echo_server::echo_server() {
  // A port free for TCP may be another program's for UDP (tests beside this
  // one hold thousands of UDP sockets): take one that is free for both.
  for (int attempt = 0; attempt < 100 && udp_fd_ < 0; ++attempt) {
    if (tcp_fd_ >= 0) ::close(tcp_fd_);
    tcp_fd_ = bound_socket(SOCK_STREAM, 0);
    port_ = socket_port(tcp_fd_);
    udp_fd_ = bound_socket(SOCK_DGRAM, port_);
  }
  if (udp_fd_ < 0) throw std::runtime_error("no port free for both TCP and UDP");
  // A burst of a thousand connects waits in the backlog, not in SYN retries.
  ::listen(tcp_fd_, SOMAXCONN);
  ::fcntl(tcp_fd_, F_SETFL, ::fcntl(tcp_fd_, F_GETFL) | O_NONBLOCK);
  // The pipe's read end wakes the poll when the destructor writes to it.
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // The thread owns the client sockets. Each round polls the stop pipe, the listener, the UDP
  // socket and every client, and stopping takes precedence over any other event.
  thread_ = std::thread([this] {
    std::vector<int> clients;
    char buf[65536];
    for (;;) {
      std::vector<pollfd> fds{
          {stop_pipe_[0], POLLIN, 0}, {tcp_fd_, POLLIN, 0}, {udp_fd_, POLLIN, 0}};
      for (int c : clients) fds.push_back({c, POLLIN, 0});
      // A failed poll, for example one interrupted by a signal, is simply retried.
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) break;
      std::vector<int> accepted;
      if (fds[1].revents & POLLIN)
        for (int a; (a = ::accept4(tcp_fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
          accepted.push_back(a);
      // At most one datagram per round is echoed, back to the address it came from.
      if (fds[2].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n =
            ::recvfrom(udp_fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0)
          ::sendto(udp_fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
                   len);
      }
      std::vector<int> still;
      // Clients start at index 3, after the three fixed descriptors. A client with an event is
      // read once and its bytes are sent back until a send fails. End of stream or a read error
      // closes it and drops it from the list.
      for (size_t i = 3; i < fds.size(); ++i) {
        int c = fds[i].fd;
        if (fds[i].revents) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) {
            ::close(c);
            continue;
          }
          size_t done = 0;
          while (done < static_cast<size_t>(n)) {
            ssize_t w = ::send(c, buf + done, static_cast<size_t>(n) - done, MSG_NOSIGNAL);
            if (w <= 0) break;
            done += static_cast<size_t>(w);
          }
        }
        still.push_back(c);
      }
      // Connections accepted this round join after the loop, so they are polled from the next
      // round on.
      still.insert(still.end(), accepted.begin(), accepted.end());
      clients = still;
    }
    // Clients still open are closed when the thread stops.
    for (int c : clients) ::close(c);
  });
}

echo_server::~echo_server() {
  // One byte on the pipe stops the thread. The sockets are closed only after join, so the thread
  // never polls a closed descriptor.
  if (::write(stop_pipe_[1], "x", 1) < 0) ADD_FAILURE() << "cannot stop the echo server";
  thread_.join();
  ::close(tcp_fd_);
  ::close(udp_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

// With a source, the socket is bound to that local address on any port before connecting, so the
// peer sees that address. A failed connect leaves fd_ at -1.
tcp_connection::tcp_connection(int port, const char* source) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (source) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
  }
  sockaddr_in a = loopback(port);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

tcp_connection::~tcp_connection() {
  if (fd_ >= 0) ::close(fd_);
}

// MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE; the first failed
// send returns false.
bool tcp_connection::send_all(const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads until n bytes arrive, the deadline passes, or the stream ends or fails, and returns
// whatever arrived, possibly fewer than n. Each recv asks only for the bytes still missing, so
// nothing past n is consumed.
std::string tcp_connection::receive(size_t n, int timeout_ms) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[65536];
  while (got.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0 || !wait_readable(fd_, static_cast<int>(left))) break;
    ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - got.size()), 0);
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

// A single recv after waiting: timeout, end of stream and error all give an empty string.
std::string tcp_connection::receive_some(int timeout_ms) {
  char buf[65536];
  if (!wait_readable(fd_, timeout_ms)) return {};
  ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
  return r > 0 ? std::string(buf, static_cast<size_t>(r)) : std::string();
}

// Discards incoming data; returns true on end of stream or error, false once the deadline passes.
bool tcp_connection::closed_by_peer(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0 || !wait_readable(fd_, static_cast<int>(left))) return false;
    ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
    if (r <= 0) return true;
  }
}

// Empty when the connect or the send fails; otherwise up to payload.size() bytes, received within
// timeout_ms.
std::string tcp_round_trip(int port, const std::string& payload, int timeout_ms) {
  tcp_connection c(port);
  if (!c.connected() || !c.send_all(payload)) return {};
  return c.receive(payload.size(), timeout_ms);
}

std::string udp_round_trip(int port, const std::string& payload, int timeout_ms) {
  return udp_round_trip_from(nullptr, port, payload, timeout_ms);
}

// connect fixes the UDP peer, so send and recv need no address and only that peer's datagrams
// arrive. Each of the five attempts waits a fifth of timeout_ms: 1000 ms gives 200 ms per attempt.
std::string udp_round_trip_from(const char* source, int port, const std::string& payload,
                                int timeout_ms) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (source) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  }
  sockaddr_in a = loopback(port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::string got;
  // The relay may need a moment to answer the first datagram; retry a few times.
  for (int attempt = 0; attempt < 5 && got.empty(); ++attempt) {
    ::send(fd, payload.data(), payload.size(), 0);
    if (wait_readable(fd, timeout_ms / 5)) {
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) got.assign(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

namespace {

// True once `raw` holds a whole response (by Content-Length or chunked end).
bool response_complete(const std::string& raw) {
  size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  std::string head = raw.substr(0, head_end);
  for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // Header names are lowercased before matching. The length starts after the 17 characters of
  // "\r\ncontent-length:", and strtoul skips the space. With head_end 38 and length 5, the
  // response is complete once raw holds 38 + 4 + 5 = 47 bytes.
  size_t cl = head.find("\r\ncontent-length:");
  if (cl != std::string::npos) {
    size_t length = std::strtoul(head.c_str() + cl + 17, nullptr, 10);
    return raw.size() - head_end - 4 >= length;
  }
  // The last chunk is found either after an earlier chunk's CRLF or at the very start of the body.
  if (head.find("transfer-encoding: chunked") != std::string::npos)
    return raw.find("\r\n0\r\n\r\n", head_end) != std::string::npos ||
           raw.compare(head_end + 4, 5, "0\r\n\r\n") == 0;
  // With neither header, only the peer closing ends the read in http_raw.
  return false;
}

}  // namespace

// Reads until the response is complete, the peer closes or the deadline passes, then parses
// status, headers and body. Without a header end, the reply keeps its default fields.
http_reply http_raw(int port, const std::string& request, int timeout_ms, const char* source) {
  http_reply reply;
  tcp_connection c(port, source);
  if (!c.connected() || !c.send_all(request)) return reply;
  std::string raw;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) break;
    std::string chunk = c.receive_some(static_cast<int>(left));
    if (chunk.empty()) break;
    raw += chunk;
    if (response_complete(raw)) break;  // a kept-alive connection stays open
  }
  size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return reply;
  std::istringstream head(raw.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  // atoi reads the code from the tenth character, just after "HTTP/1.1 ".
  if (line.size() > 12) reply.status = std::atoi(line.c_str() + 9);
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // Names are lowercased and leading spaces stripped from values; a repeated header keeps its
    // last value.
    reply.headers[name] = value;
  }
  reply.body = raw.substr(head_end + 4);
  // Looking up with [] adds an empty transfer-encoding entry when the header is absent. Chunk
  // sizes are hex, and decoding stops at the zero chunk or a missing line end:
  // "5\r\nhello\r\n0\r\n\r\n" gives "hello".
  if (reply.headers["transfer-encoding"] == "chunked") {
    std::string decoded, rest = reply.body;
    for (;;) {
      size_t eol = rest.find("\r\n");
      if (eol == std::string::npos) break;
      size_t n = std::strtoul(rest.substr(0, eol).c_str(), nullptr, 16);
      if (n == 0) break;
      decoded += rest.substr(eol + 2, n);
      rest = rest.substr(eol + 2 + n + 2);
    }
    reply.body = decoded;
  }
  return reply;
}

// Connection: close asks the server to end the connection after the reply.
http_reply http_get(int port, const std::string& path) {
  return http_raw(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nConnection: close\r\n\r\n");
}

// Keeps letters, digits and "-_.~" and percent-encodes every other byte in uppercase hex, so "a b"
// becomes "a%20b".
std::string url_encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Multipart puts each field in a part under a fixed boundary and ends with that boundary followed
// by "--". Otherwise fields become url-encoded pairs joined by '&'. Content-Length is the body's
// size in bytes.
http_reply http_post(int port, const std::string& path,
                     const std::vector<std::pair<std::string, std::string>>& fields,
                     bool multipart) {
  std::string body, type;
  if (multipart) {
    const std::string boundary = "----portfwdtestboundary";
    type = "multipart/form-data; boundary=" + boundary;
    for (const auto& [k, v] : fields)
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" +
              v + "\r\n";
    body += "--" + boundary + "--\r\n";
  } else {
    type = "application/x-www-form-urlencoded";
    for (const auto& [k, v] : fields) {
      if (!body.empty()) body += '&';
      body += url_encode(k) + "=" + url_encode(v);
    }
  }
  return http_raw(port, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nConnection: close\r\nContent-Type: " + type +
                            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                            body);
}

// Polls every 20 ms on the real steady clock, not the moved one. The condition is checked at least
// once, even with a zero timeout.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Scans every numeric /proc entry. The state letter sits two characters after the last ')' and the
// parent pid four after it; entries that vanish mid-scan read empty and are skipped.
std::vector<pid_t> zombie_children(pid_t parent) {
  std::vector<pid_t> zombies;
  DIR* d = ::opendir("/proc");
  while (dirent* e = ::readdir(d)) {
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    char state = stat[close + 2];
    pid_t ppid = std::atoi(stat.c_str() + close + 4);
    if (state == 'Z' && ppid == parent) zombies.push_back(pid);
  }
  ::closedir(d);
  return zombies;
}

// The break only leaves the loop over ports, so a process mentioning several ports is killed once
// and the scan goes on to other processes. Any kill resets the count of clean scans. With
// clean_scans_wanted 1, as in the exit sweep, a single clean scan ends the loop without sleeping.
void kill_relays_of_ports(const std::vector<int>& ports, int clean_scans_wanted) {
  // A relay may still be on its way: a program killed while it spawned one
  // leaves a child that reaches exec only afterwards.  So sweep until two
  // scans 100 ms apart find nothing (within 3 s).
  std::vector<std::string> texts;
  for (int port : ports) texts.push_back(std::to_string(port));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int clean_scans = 0;
  while (!texts.empty() && clean_scans < clean_scans_wanted &&
         std::chrono::steady_clock::now() < deadline) {
    bool found = false;
    for (const auto& e : scan_processes())
      for (const std::string& p : texts)
        if (mentions_port(e.command_line, p) && started_by_this_test(e.pid)) {
          ::kill(e.pid, SIGKILL);
          found = true;
          break;
        }
    clean_scans = found ? 0 : clean_scans + 1;
    // No sleep follows the scan that reaches the goal.
    if (clean_scans < clean_scans_wanted)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void kill_relays_of_port(int port) { kill_relays_of_ports(std::vector<int>{port}); }

// std::stoi throws on text that does not start with a number.
void kill_relays_of_ports(const std::vector<std::string>& ports) {
  std::vector<int> numbers;
  for (const std::string& p : ports) numbers.push_back(std::stoi(p));
  kill_relays_of_ports(numbers);
}

// Puts a directory holding a link named socat, pointing at PORTFWD_STUBBORN_RELAY, in front of
// PATH, so a lookup of socat by name finds the link. The destructor restores the saved PATH.
stand_in_path::stand_in_path() {
  std::filesystem::create_symlink(PORTFWD_STUBBORN_RELAY, dir_.file("socat"));
  saved_ = std::getenv("PATH");
  ::setenv("PATH", (dir_.path() + ":" + saved_).c_str(), 1);
}

stand_in_path::~stand_in_path() { ::setenv("PATH", saved_.c_str(), 1); }

// SigIgn in /proc/PID/status is a hex mask whose bit signo − 1 marks an ignored signal; for
// SIGTERM (15) that is bit 14. It waits until wait_until gives up.
bool wait_ignoring_sigterm(pid_t pid) {
  return wait_until([&] {
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("SigIgn:");
    return at != std::string::npos &&
           (std::stoull(status.substr(at + 7), nullptr, 16) & (1ULL << (SIGTERM - 1)));
  });
}

// Uses the process listing under whatever root set_proc_root last chose.
std::vector<pid_t> relay_pids(const std::string& port) {
  std::vector<pid_t> pids;
  for (const auto& p : scan_processes())
    if (entry_matches_relay(p, port)) pids.push_back(p.pid);
  return pids;
}

// Starts socat listening on port with reuseaddr,fork and hands it to the reaper. A failed ASSERT
// ends only this helper, marking the test failed.
void start_stand_in(const std::string& port) {
  hand_to_reaper(spawn_child({"socat", "TCP4-LISTEN:" + port + ",reuseaddr,fork", "TCP4:h:1"},
                             output_mode::inherit));
  ASSERT_TRUE(wait_until([&] { return is_socat_running(port); }));
}

// Points the process table at the scratch tree for the test, and back at /proc afterwards.
void proc_fixture::SetUp() { set_proc_root(dir_.path()); }
void proc_fixture::TearDown() { set_proc_root("/proc"); }

// Writes only cmdline, NUL-separated; any other file a reader looks for in the entry is absent.
void proc_fixture::add_process(int pid, const std::vector<std::string>& argv) {
  std::string d = dir_.path() + "/" + std::to_string(pid);
  std::filesystem::create_directories(d);
  std::string raw;
  for (const auto& a : argv) raw += a + '\0';
  write_file(d + "/cmdline", raw);
}

}  // namespace portfwd::support
