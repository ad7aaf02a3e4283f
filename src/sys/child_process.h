// Child processes and process handles: the program's only use of spawning,
// signals and waiting.
//
// Children are started with posix_spawnp through the executable search path,
// never through a shell.  A child inherits only standard input, output and
// error (every descriptor above 2 is closed in it), starts with an empty
// signal mask and default signal dispositions, and runs in a process group of
// its own, so a Ctrl-C at the terminal reaches the program, which then ends
// its relays itself.  Its environment is the program's, plus the variables
// the caller adds.
//
// Reaping: nothing here ever calls waitpid(-1).  Each child is held through a
// pidfd; a child that the caller does not wait for itself is handed to the
// reaper thread, which reaps it when it ends.  So no exited relay or abandoned
// probe stays behind as a zombie, and no waiter's child is stolen.
//
// Failures to start a child throw std::system_error; everything else answers
// with values.
//
// Every function below goes through the process runner in place: the
// system's, or one a test puts in its place (set_process_runner), as ninja's
// CommandRunner and leveldb's Env are replaced by fakes.  A fake hands out
// handles whose descriptor becomes readable when its pretend process ends,
// as a pidfd does, so waits and the exit watch treat them alike.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace portfwd {

// An open pidfd with the process id it was opened for.  Moving transfers the
// descriptor; destruction closes it.
class process_handle {
 public:
  process_handle() = default;
  process_handle(pid_t pid, int pidfd) : pid_(pid), fd_(pidfd) {}
  process_handle(process_handle&& other) noexcept;
  process_handle& operator=(process_handle&& other) noexcept;
  process_handle(const process_handle&) = delete;
  process_handle& operator=(const process_handle&) = delete;
  ~process_handle();

  pid_t pid() const { return pid_; }
  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();

 private:
  pid_t pid_ = 0;
  int fd_ = -1;
};

enum class output_mode { inherit, discard };

// Starts argv[0] through PATH, with `extra_environment` ("NAME=value" each)
// added to the program's environment.  Throws std::system_error (with the
// program's name in the text) when it cannot be started.
process_handle spawn_child(const std::vector<std::string>& argv, output_mode output,
                           const std::vector<std::string>& extra_environment = {});

// Lets the reaper thread reap the child whenever it ends.
void hand_to_reaper(process_handle child);

// Opens a handle to any process.  Invalid when the process is gone; throws
// std::system_error on other failures.
process_handle open_process(pid_t pid);

enum class signal_result { sent, gone, refused };

// Sends through the handle, so a reused process id is never signalled.
// Signal 0 only asks whether a signal would be allowed.  Answers refused when
// the process may not be signalled (another user's, say); throws
// std::system_error on any other failure.
signal_result send_signal(const process_handle& process, int signo);

// Waits until the process has ended, at most timeout_ms.  True when it ended.
bool wait_for_exit(const process_handle& process, int timeout_ms);

// Waits until every process has ended or the deadline has passed, whichever
// comes first; one shared wait however many there are.  ended[i] tells
// whether processes[i] has ended (an invalid handle counts as ended).
std::vector<bool> wait_for_exits(const std::vector<const process_handle*>& processes,
                                 std::chrono::steady_clock::time_point deadline);

// Reaps the process if it is an ended child of ours; does nothing otherwise.
void reap_if_child(const process_handle& process);

// When the child has ended: reaps it and answers its exit status (128 plus
// the signal for one killed by a signal).  None while it runs.
std::optional<int> reap_exit_status(const process_handle& child);

// The road the functions above take.  Each member has the contract of the
// function of the same name.
struct process_runner {
  process_handle (*spawn_child)(const std::vector<std::string>& argv, output_mode output,
                                const std::vector<std::string>& extra_environment);
  void (*hand_to_reaper)(process_handle child);
  process_handle (*open_process)(pid_t pid);
  signal_result (*send_signal)(const process_handle& process, int signo);
  bool (*wait_for_exit)(const process_handle& process, int timeout_ms);
  std::vector<bool> (*wait_for_exits)(const std::vector<const process_handle*>& processes,
                                      std::chrono::steady_clock::time_point deadline);
  void (*reap_if_child)(const process_handle& process);
  std::optional<int> (*reap_exit_status)(const process_handle& child);
};

// The system's runner: posix_spawnp, pidfds, the reaper thread.
const process_runner& system_process_runner();

// Puts `runner` in place (it must outlive its use); nullptr puts the
// system's back.  Safe from any thread; tests call it around their cases.
void set_process_runner(const process_runner* runner);

}  // namespace portfwd
