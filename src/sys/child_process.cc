#include "sys/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
// glibc 2.36's header lacks the C linkage block.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace portfwd {
namespace {

constexpr idtype_t kPidfdIdType = static_cast<idtype_t>(3);  // P_PIDFD

class spawn_setup {
 public:
  explicit spawn_setup(output_mode output) {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attr_, &empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ, SIGCHLD, SIGQUIT})
      sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setpgroup(&attr_, 0);
    posix_spawnattr_setflags(
        &attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    if (output == output_mode::discard) {
      posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_adddup2(&actions_, 1, 2);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
  }
  ~spawn_setup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

// The reaper: one thread that waits on the pidfds of children nobody else
// waits for.
struct reaper {
  int epoll_fd = -1;

  reaper() {
    epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    std::thread([this] { run(); }).detach();
  }

  void add(int pidfd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = pidfd;
    if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, pidfd, &ev) != 0) {
      // Cannot watch it: wait for it in a thread of its own instead.
      std::thread([pidfd] {
        siginfo_t info{};
        while (::waitid(kPidfdIdType, static_cast<id_t>(pidfd), &info, WEXITED) != 0 &&
               errno == EINTR) {
        }
        ::close(pidfd);
      }).detach();
    }
  }

  void run() {
    epoll_event events[32];
    for (;;) {
      int n = ::epoll_wait(epoll_fd, events, 32, -1);
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        siginfo_t info{};
        ::waitid(kPidfdIdType, static_cast<id_t>(fd), &info, WEXITED | WNOHANG);
        ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
      }
    }
  }
};

reaper& the_reaper() {
  static reaper* r = new reaper();  // lives until the process ends
  return *r;
}

}  // namespace

process_handle::process_handle(process_handle&& other) noexcept : pid_(other.pid_), fd_(other.fd_) {
  other.fd_ = -1;
}

process_handle& process_handle::operator=(process_handle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    pid_ = other.pid_;
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

process_handle::~process_handle() {
  if (fd_ >= 0) ::close(fd_);
}

int process_handle::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

process_handle spawn_child(const std::vector<std::string>& argv, output_mode output) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  spawn_setup setup(output);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], setup.actions(), setup.attr(), args.data(), environ);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "无法启动 " + argv[0]);
  // Nobody else reaps our children, so the pid stays ours until we do.
  int fd = ::pidfd_open(pid, 0);
  if (fd < 0) {
    // Without a pidfd, wait for the child in a thread of its own.
    std::thread([pid] {
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return process_handle(pid, -1);
  }
  return process_handle(pid, fd);
}

void hand_to_reaper(process_handle child) {
  if (!child.valid()) return;
  the_reaper().add(child.release());
}

process_handle open_process(pid_t pid) {
  int fd = ::pidfd_open(pid, 0);
  if (fd < 0) {
    if (errno == ESRCH) return {};
    throw std::system_error(errno, std::generic_category(), "无法打开进程 " + std::to_string(pid));
  }
  return process_handle(pid, fd);
}

signal_result send_signal(const process_handle& process, int signo) {
  if (!process.valid()) return signal_result::gone;
  if (::pidfd_send_signal(process.fd(), signo, nullptr, 0) == 0) return signal_result::sent;
  if (errno == ESRCH) return signal_result::gone;
  throw std::system_error(errno, std::generic_category(),
                          "无法向进程 " + std::to_string(process.pid()) + " 发送信号");
}

bool wait_for_exit(const process_handle& process, int timeout_ms) {
  if (!process.valid()) return true;
  pollfd p{process.fd(), POLLIN, 0};
  for (;;) {
    int n = ::poll(&p, 1, timeout_ms);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

void reap_if_child(const process_handle& process) {
  if (!process.valid()) return;
  siginfo_t info{};
  ::waitid(kPidfdIdType, static_cast<id_t>(process.fd()), &info, WEXITED | WNOHANG);
}

}  // namespace portfwd
