/*
 * Starts children with posix_spawnp under attributes built by spawn_setup and returns a
 * process_handle that owns a pidfd for each one. Waiting polls the pidfd, which becomes readable
 * when the process ends, and waitid on the pidfd reaps it. Children handed off are watched by one
 * epoll reaper thread, with a detached waiting thread per child as a fallback. The public
 * functions dispatch through an atomic pointer to a table of function pointers, the system's by
 * default.
 */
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

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <thread>

extern char** environ;

namespace portfwd {
namespace {

constexpr idtype_t kPidfdIdType = static_cast<idtype_t>(3);  // P_PIDFD

// The attributes and file actions of a spawn; each setup step is checked.
class spawn_setup {
 public:
  explicit spawn_setup(output_mode output) {
    check(posix_spawnattr_init(&attr_));
    attr_ready_ = true;
    check(posix_spawn_file_actions_init(&actions_));
    actions_ready_ = true;
    sigset_t empty;
    sigemptyset(&empty);
    check(posix_spawnattr_setsigmask(&attr_, &empty));
    sigset_t defaults;
    sigemptyset(&defaults);
    // These signals are reset to their default action in the child, whatever handlers or ignore
    // settings the program itself uses.
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ, SIGCHLD, SIGQUIT})
      sigaddset(&defaults, s);
    check(posix_spawnattr_setsigdefault(&attr_, &defaults));
    // Process group 0 makes the child the leader of a new group whose id is its own pid.
    check(posix_spawnattr_setpgroup(&attr_, 0));
    check(posix_spawnattr_setflags(
        &attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP));
    // File actions run in order: descriptor 1 is opened on /dev/null first, then duplicated onto
    // 2, so both output and error are discarded.
    if (output == output_mode::discard) {
      check(posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0));
      check(posix_spawn_file_actions_adddup2(&actions_, 1, 2));
    }
    check(posix_spawn_file_actions_addclosefrom_np(&actions_, 3));
  }
  ~spawn_setup() {
    if (actions_ready_) posix_spawn_file_actions_destroy(&actions_);
    if (attr_ready_) posix_spawnattr_destroy(&attr_);
  }
  spawn_setup(const spawn_setup&) = delete;
  spawn_setup& operator=(const spawn_setup&) = delete;
  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  // Every posix_spawn setup call answers 0 or an error number, which becomes the system_error's
  // code.
  static void check(int rc) {
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "无法准备子进程");
  }
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  // Set only after the matching init succeeded, so the destructor destroys only what was
  // initialized.
  bool attr_ready_ = false;
  bool actions_ready_ = false;
};

// Waits for one child in a thread of its own: the fallback when the reaper
// cannot watch it.
void reap_in_own_thread(int pidfd) {
  std::thread([pidfd] {
    siginfo_t info{};
    // Retried only when a signal interrupted the wait; any other result ends the loop and the
    // pidfd is closed.
    while (::waitid(kPidfdIdType, static_cast<id_t>(pidfd), &info, WEXITED) != 0 &&
           errno == EINTR) {
    }
    ::close(pidfd);
  }).detach();
}

// The reaper: one thread that waits on the pidfds of children nobody else
// waits for.
struct reaper {
  int epoll_fd = -1;

  // Without an epoll instance every child gets a waiting thread of its own.
  reaper() {
    epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    // The thread captures `this`, so the reaper must outlive it; the_reaper allocates it once and
    // never frees it.
    if (epoll_fd >= 0) std::thread([this] { run(); }).detach();
  }

  void add(int pidfd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = pidfd;
    // Any failure to watch the pidfd, or no epoll instance at all, falls back to a waiting thread
    // for this child.
    if (epoll_fd < 0 || ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, pidfd, &ev) != 0)
      reap_in_own_thread(pidfd);
  }

  void run() {
    epoll_event events[32];
    for (;;) {
      // Up to 32 ended children per wait; a failed wait answers a negative count, the loop body is
      // skipped, and the wait is retried.
      int n = ::epoll_wait(epoll_fd, events, 32, -1);
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        // A readable pidfd means the process has ended, so WNOHANG reaps it without blocking; the
        // fd is removed from epoll before it is closed.
        siginfo_t info{};
        ::waitid(kPidfdIdType, static_cast<id_t>(fd), &info, WEXITED | WNOHANG);
        ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
      }
    }
  }
};

reaper& the_reaper() {
  // A function-local static is initialized once even with concurrent callers, so only one reaper
  // thread is ever started.
  static reaper* r = new reaper();  // lives until the process ends
  return *r;
}

}  // namespace

process_handle::process_handle(process_handle&& other) noexcept : pid_(other.pid_), fd_(other.fd_) {
  // The moved-from handle gets -1, so only one destructor closes the descriptor.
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
  // After this the caller owns the descriptor and must close it; the handle becomes invalid.
  int fd = fd_;
  fd_ = -1;
  return fd;
}

namespace {

process_handle system_spawn_child(const std::vector<std::string>& argv, output_mode output,
                                  const std::vector<std::string>& extra_environment) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers point into argv's strings, which outlive the spawn call that reads them.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  char** env = environ;
  std::vector<char*> merged;
  if (!extra_environment.empty()) {
    // The caller's variables replace any of the same name.
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      bool replaced = false;
      for (const auto& extra : extra_environment) {
        size_t eq = extra.find('=');
        // Names are compared with their '=': for "PATH=/x", eq is 4 and "PATH=" is compared, so an
        // inherited "PATHX=..." is kept.
        if (entry.substr(0, eq + 1) == std::string_view(extra).substr(0, eq + 1)) replaced = true;
      }
      if (!replaced) merged.push_back(*e);
    }
    for (const auto& extra : extra_environment) merged.push_back(const_cast<char*>(extra.c_str()));
    merged.push_back(nullptr);
    env = merged.data();
  }
  spawn_setup setup(output);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], setup.actions(), setup.attr(), args.data(), env);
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
    // A handle with no pidfd is invalid, so the waits treat this child as already ended and
    // signals answer gone.
    return process_handle(pid, -1);
  }
  return process_handle(pid, fd);
}

void system_hand_to_reaper(process_handle child) {
  if (!child.valid()) return;
  the_reaper().add(child.release());
}

process_handle system_open_process(pid_t pid) {
  int fd = ::pidfd_open(pid, 0);
  if (fd < 0) {
    // ESRCH means no such process, answered with a default, invalid handle rather than an error.
    if (errno == ESRCH) return {};
    throw std::system_error(errno, std::generic_category(), "无法打开进程 " + std::to_string(pid));
  }
  return process_handle(pid, fd);
}

signal_result system_send_signal(const process_handle& process, int signo) {
  if (!process.valid()) return signal_result::gone;
  if (::pidfd_send_signal(process.fd(), signo, nullptr, 0) == 0) return signal_result::sent;
  if (errno == ESRCH) return signal_result::gone;
  if (errno == EPERM) return signal_result::refused;
  throw std::system_error(errno, std::generic_category(),
                          "无法向进程 " + std::to_string(process.pid()) + " 发送信号");
}

bool system_wait_for_exit(const process_handle& process, int timeout_ms) {
  if (!process.valid()) return true;
  // An interrupted wait goes on for what is left of the timeout, not anew.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  pollfd p{process.fd(), POLLIN, 0};
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    // A negative remainder is clamped to 0, so the last try still checks without blocking; with a
    // 500 ms timeout and an interruption at 200 ms, the next poll waits about 300 ms.
    int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left)));
    if (n > 0) return true;
    if (n == 0) return false;
    // Errors other than EINTR report the process as not ended.
    if (errno != EINTR) return false;
  }
}

std::vector<bool> system_wait_for_exits(const std::vector<const process_handle*>& processes,
                                        std::chrono::steady_clock::time_point deadline) {
  // Invalid handles start as ended and are never polled; only valid ones are reset to false below.
  std::vector<bool> ended(processes.size(), true);
  std::vector<pollfd> fds;
  std::vector<size_t> index;
  for (size_t i = 0; i < processes.size(); ++i) {
    if (!processes[i]->valid()) continue;
    ended[i] = false;
    fds.push_back({processes[i]->fd(), POLLIN, 0});
    index.push_back(i);
  }
  while (!fds.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, left)));
    if (n < 0 && errno == EINTR) continue;
    // Timeout or an error other than EINTR ends the wait with the remaining processes still marked
    // as running.
    if (n <= 0) break;
    std::vector<pollfd> still;
    std::vector<size_t> still_index;
    for (size_t k = 0; k < fds.size(); ++k) {
      // Any returned event, including an error or hang-up on the descriptor, counts as ended, and
      // the rest are carried into the next poll.
      if (fds[k].revents != 0) {
        ended[index[k]] = true;
      } else {
        still.push_back(fds[k]);
        still_index.push_back(index[k]);
      }
    }
    fds.swap(still);
    index.swap(still_index);
  }
  return ended;
}

std::optional<int> system_reap_exit_status(const process_handle& child) {
  if (!child.valid()) return std::nullopt;
  siginfo_t info{};
  if (::waitid(kPidfdIdType, static_cast<id_t>(child.fd()), &info, WEXITED | WNOHANG) != 0 ||
      info.si_pid == 0)
    return std::nullopt;
  if (info.si_code == CLD_EXITED) return info.si_status;
  // A child killed by a signal answers 128 plus the signal number: SIGKILL, 9, gives 137.
  return 128 + info.si_status;
}

void system_reap_if_child(const process_handle& process) {
  if (!process.valid()) return;
  siginfo_t info{};
  ::waitid(kPidfdIdType, static_cast<id_t>(process.fd()), &info, WEXITED | WNOHANG);
}

// Aggregate initialization, so the functions must be listed in the order of process_runner's
// members.
const process_runner kSystemRunner = {
    system_spawn_child,   system_hand_to_reaper, system_open_process,  system_send_signal,
    system_wait_for_exit, system_wait_for_exits, system_reap_if_child, system_reap_exit_status};
// Release in set_process_runner paired with acquire in runner() lets any thread see a fully built
// table once it sees its pointer.
std::atomic<const process_runner*> runner_in_place{&kSystemRunner};

const process_runner& runner() { return *runner_in_place.load(std::memory_order_acquire); }

}  // namespace

const process_runner& system_process_runner() { return kSystemRunner; }

void set_process_runner(const process_runner* r) {
  runner_in_place.store(r ? r : &kSystemRunner, std::memory_order_release);
}

process_handle spawn_child(const std::vector<std::string>& argv, output_mode output,
                           const std::vector<std::string>& extra_environment) {
  return runner().spawn_child(argv, output, extra_environment);
}
void hand_to_reaper(process_handle child) { runner().hand_to_reaper(std::move(child)); }
process_handle open_process(pid_t pid) { return runner().open_process(pid); }
signal_result send_signal(const process_handle& process, int signo) {
  return runner().send_signal(process, signo);
}
bool wait_for_exit(const process_handle& process, int timeout_ms) {
  return runner().wait_for_exit(process, timeout_ms);
}
std::vector<bool> wait_for_exits(const std::vector<const process_handle*>& processes,
                                 std::chrono::steady_clock::time_point deadline) {
  return runner().wait_for_exits(processes, deadline);
}
void reap_if_child(const process_handle& process) { runner().reap_if_child(process); }
std::optional<int> reap_exit_status(const process_handle& child) {
  return runner().reap_exit_status(child);
}

}  // namespace portfwd
