// A pretend table of processes, for in-process tests of the service layer
// that run in milliseconds: for the object's life the process runner
// (sys/child_process.h) starts, signals and waits for pretend processes, the
// process table (sys/process_table.h) reads a scratch /proc that lists them,
// and the monotonic clock is a moved one (a launch's 0.5 s check passes at
// once).  Nothing real is started, so nothing real can be signalled: pretend
// process ids start above the kernel's largest (4194304).
//
// A pretend process runs until a signal ends it (SIGTERM, unless it is
// stubborn; SIGKILL always) or the test ends it.  A relay whose port the test
// refuses ends at once with status 1, as socat does when it cannot bind; a
// probe (nc) ends at once with status 0.  Its handle's descriptor becomes
// readable when it ends, as a pidfd does.
//
// All members may be called from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace portfwd::support {

class fake_processes {
 public:
  fake_processes();
  ~fake_processes();
  fake_processes(const fake_processes&) = delete;
  fake_processes& operator=(const fake_processes&) = delete;

  // Relays started for this port end at once with status 1.
  void refuse_port(const std::string& port);
  // Relays started from now on ignore SIGTERM.
  void start_stubborn(bool stubborn);
  // A process of this table that was not started through it: a leftover of
  // an earlier run, say.  Its parent is `parent`; it runs until ended.
  pid_t add_running(const std::vector<std::string>& argv,
                    const std::vector<std::string>& environment, pid_t parent = 1);
  // The process ends, as when killed (137) or on its own.
  void end(pid_t pid, int status = 137);
  // Sets the process's read and written bytes (/proc/PID/io).
  void set_io(pid_t pid, std::uint64_t read_chars, std::uint64_t written_chars);

  // Running processes whose arguments hold "LISTEN:PORT" or "-l PORT"-like
  // text for this port, by the relay rule.
  std::vector<pid_t> relays_of(const std::string& port) const;
  std::vector<std::string> argv_of(pid_t pid) const;
  std::vector<std::string> environment_of(pid_t pid) const;
  // Every signal sent, in order: (process, signal).
  std::vector<std::pair<pid_t, int>> signals() const;
  // How many processes were started whose first argument is `program`.
  size_t started(const std::string& program) const;

 private:
  struct process {
    std::vector<std::string> argv;
    std::vector<std::string> environment;
    pid_t parent = 1;
    bool running = true;
    bool stubborn = false;
    int status = 0;
    int ended_fd = -1;  // an eventfd, written when the process ends
  };
  friend struct fake_runner;
  pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
              pid_t parent);
  void end_locked(pid_t pid, int status);
  void write_entry(pid_t pid, const process& p);

  mutable std::mutex lock_;
  std::map<pid_t, process> processes_;
  std::set<std::string> refused_ports_;
  std::vector<std::pair<pid_t, int>> signals_;
  bool stubborn_ = false;
  pid_t next_pid_ = 5000000;
  scratch_dir proc_;
  moved_clock clock_;
};

}  // namespace portfwd::support
