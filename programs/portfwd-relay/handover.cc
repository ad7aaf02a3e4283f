/*
 * Passes a relay's listening TCP socket to a newer relay of the same port, over an abstract Unix
 * seqpacket name built from the listen port. The asker calls take_over_listener: it sends its bind
 * address and PORTFWD_INSTANCE mark, and keeps a descriptor only after a "given" reply and a check
 * that it listens on exactly that address. The holder opens a handover_window on the same name.
 * on_event accepts askers into the peers_ slots, and serve answers each with refused, released, or
 * given plus the listener. a_relay_of_the_port_remains searches the process table for a process
 * with the same first argument and the same mark.
 */
#include "handover.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sys/process_table.h"

namespace portfwd::relay_program {
namespace {

// serve silently ignores any request that does not begin with this line followed by a newline.
constexpr const char* kRequestHead = "portfwd-relay-takeover 1";
constexpr int kWaitMs = 1000;

// The abstract name and its length for bind and connect.
socklen_t handover_address(const relay_arguments& args, sockaddr_un& a) {
  a = {};
  a.sun_family = AF_UNIX;
  std::string name = "portfwd-relay/tcp/" + std::to_string(args.listen_port);
  // The leading zero byte left by `a = {}` makes the name abstract. For port 8080 the name is 22
  // bytes, and the length is offsetof + 1 + 22, with no terminator.
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

std::string bind_text(const relay_arguments& args) {
  // With no bind address both sides compare the text 0.0.0.0.
  char text[INET_ADDRSTRLEN] = "0.0.0.0";
  if (args.bind_address) ::inet_ntop(AF_INET, &*args.bind_address, text, sizeof text);
  return text;
}

std::string instance_mark() {
  const char* mark = std::getenv("PORTFWD_INSTANCE");
  return mark ? mark : "";
}

// The request names what the asking relay would listen on and for whom.
std::string request_text(const relay_arguments& args) {
  return std::string(kRequestHead) + "\n" + bind_text(args) + "\n" + instance_mark();
}

bool same_user(int fd) {
  ucred peer{};
  socklen_t len = sizeof peer;
  // Only a peer running as the same effective user is accepted.
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::geteuid();
}

bool wait_for(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, kWaitMs);
    // True only if a requested event is reported. A bare error or hangup fails, and EINTR retries
    // with a full second.
    if (n > 0) return (p.revents & events) != 0;
    if (n == 0 || errno != EINTR) return false;
  }
}

int socket_option(int fd, int option) {
  int value = -1;
  socklen_t len = sizeof value;
  // -1 on failure, which matches none of the values checked.
  if (::getsockopt(fd, SOL_SOCKET, option, &value, &len) != 0) return -1;
  return value;
}

// A listening IPv4 TCP socket on exactly the relay's listen address.
bool is_our_listener(int fd, const relay_arguments& args) {
  if (socket_option(fd, SO_DOMAIN) != AF_INET || socket_option(fd, SO_TYPE) != SOCK_STREAM ||
      socket_option(fd, SO_ACCEPTCONN) != 1)
    return false;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || len != sizeof a)
    return false;
  // No bind address means the wildcard address is expected.
  in_addr_t wanted = args.bind_address ? args.bind_address->s_addr : htonl(INADDR_ANY);
  return a.sin_family == AF_INET && ntohs(a.sin_port) == args.listen_port &&
         a.sin_addr.s_addr == wanted;
}

// Asks on the connected socket; the listening socket received, or -1.
int ask_for_listener(int fd, const relay_arguments& args) {
  // The nonblocking connect may still be in progress, so the socket must become writable first.
  if (!wait_for(fd, POLLOUT) || !same_user(fd)) return -1;
  std::string request = request_text(args);
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) return -1;
  if (!wait_for(fd, POLLIN)) return -1;
  char reply[32];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  iovec iov{reply, sizeof reply};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
  if (n <= 0) return -1;
  int taken = -1;
  // The last SCM_RIGHTS message carrying exactly one descriptor wins.
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
        c->cmsg_len == CMSG_LEN(sizeof(int)))
      std::memcpy(&taken, CMSG_DATA(c), sizeof taken);
  // A descriptor is closed unless the whole reply is "given" and it is the matching listener. A
  // reply without a descriptor also yields -1.
  if (taken >= 0 && (std::string_view(reply, static_cast<size_t>(n)) != "given" ||
                     !is_our_listener(taken, args))) {
    ::close(taken);
    taken = -1;
  }
  return taken;
}

}  // namespace

bool a_relay_of_the_port_remains() {
  const pid_t self = ::getpid();
  std::vector<std::string> own = read_process_argv(self);
  if (own.size() < 2) return false;
  const std::string key = "PORTFWD_INSTANCE=", mark = instance_mark();
  for (const process_entry& e : scan_processes()) {
    // Only other processes with the same first argument are considered.
    if (e.pid == self || e.argv.size() < 2 || e.argv[1] != own[1]) continue;
    std::string theirs;  // none, as ours may be
    for (const std::string& variable : read_process_environ(e.pid))
      if (variable.rfind(key, 0) == 0) theirs = variable.substr(key.size());
    if (theirs == mark) return true;
  }
  return false;
}

int take_over_listener(const relay_arguments& args) {
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_un a;
  socklen_t len = handover_address(args, a);
  int taken = -1;
  // EAGAIN still proceeds, because ask_for_listener waits up to a second for the connection; any
  // other failure yields -1.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 || errno == EAGAIN)
    taken = ask_for_listener(fd, args);
  ::close(fd);
  return taken;
}

bool handover_window::open(int listener) {
  // Reopening first drops the previous window and any askers.
  close();
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_un a;
  socklen_t len = handover_address(args_, a);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return false;
  }
  socket_ = fd;
  listener_ = listener;
  ends_ = clock::now() + kLength;
  set_interest(epoll_fd_, socket_, {watch_kind::handover, {}}, EPOLLIN, registered_);
  return true;
}

void handover_window::close() {
  for (size_t i = 0; i < peers_.size(); ++i)
    if (peers_[i] >= 0) {
      // Deregistered before closing so the record stays true.
      set_interest(epoll_fd_, peers_[i], {}, 0, peer_registered_[i]);
      ::close(peers_[i]);
      peers_[i] = -1;
    }
  if (socket_ >= 0) {
    set_interest(epoll_fd_, socket_, {}, 0, registered_);
    ::close(socket_);
    socket_ = -1;
  }
  // The listener is only forgotten here, never closed, because the window does not own it.
  listener_ = -1;
}

handover_window::outcome handover_window::on_event(watch_token token) {
  if (socket_ < 0) return outcome::waiting;
  if (token.kind == watch_kind::handover) {
    for (;;) {
      // Accepts until none remain, then returns, so a handover event never reaches the peer code
      // below.
      int peer = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (peer < 0) return outcome::waiting;
      size_t slot = 0;
      while (slot < peers_.size() && peers_[slot] >= 0) ++slot;
      // The first free slot is used. When no slot is free, or the asker is another user, it is
      // closed.
      if (slot == peers_.size() || !same_user(peer)) {
        ::close(peer);
        continue;
      }
      peers_[slot] = peer;
      // The slot index travels in the token's handle, with generation 0.
      set_interest(epoll_fd_, peer, {watch_kind::handover_peer, {static_cast<std::uint32_t>(slot), 0}},
                   EPOLLIN, peer_registered_[slot]);
    }
  }
  size_t slot = token.handle.index;
  if (slot >= peers_.size() || peers_[slot] < 0) return outcome::waiting;
  // One request per connection: the peer is closed after serve, whatever the outcome.
  outcome o = serve(peers_[slot]);
  if (peers_[slot] >= 0) {
    set_interest(epoll_fd_, peers_[slot], {}, 0, peer_registered_[slot]);
    ::close(peers_[slot]);
    peers_[slot] = -1;
  }
  return o;
}

handover_window::outcome handover_window::serve(int peer) {
  char buf[8192];
  ssize_t n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT);
  // With no data, or on an error, the result is waiting, and on_event then closes the peer.
  if (n <= 0) return outcome::waiting;
  std::string_view request(buf, static_cast<size_t>(n));
  std::string_view head = kRequestHead;
  if (request.substr(0, head.size()) != head || request.size() == head.size() ||
      request[head.size()] != '\n')
    return outcome::waiting;
  request.remove_prefix(head.size() + 1);
  size_t line = request.find('\n');
  std::string_view address = request.substr(0, line);
  // The address runs up to the first newline. The mark follows it, and is empty when there is no
  // second newline.
  std::string_view mark = line == std::string_view::npos ? "" : request.substr(line + 1);
  if (mark != instance_mark()) {
    // Another instance's relay: it binds, and is refused, as on any taken port.
    ::send(peer, "refused", 7, MSG_NOSIGNAL);
    return outcome::waiting;
  }
  if (address != bind_text(args_)) {
    ::send(peer, "released", 8, MSG_NOSIGNAL);
    return outcome::released;
  }
  char text[] = "given";
  // Exactly the five bytes that ask_for_listener compares with the whole reply.
  iovec iov{text, 5};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  // SCM_RIGHTS gives the receiver its own descriptor; this relay keeps listener_ open.
  std::memcpy(CMSG_DATA(c), &listener_, sizeof listener_);
  if (::sendmsg(peer, &msg, MSG_NOSIGNAL) < 0) return outcome::waiting;
  return outcome::given;
}

}  // namespace portfwd::relay_program
