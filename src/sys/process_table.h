// Process table: the system's processes as /proc shows them.
//
// This module is the program's only reader of /proc for processes.  The root
// directory it reads is "/proc" unless a test points it at a fixture tree laid
// out the same way (set_proc_root).  Nothing here takes table_lock; every
// function may be called with or without it.
//
// A listing is a snapshot: processes can end or start right after it is taken.
// Readers never throw for a process that has gone; they report it as absent.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace portfwd {

struct process_entry {
  pid_t pid = 0;
  // Empty when the argument vector cannot be read (kernel threads, zombies,
  // processes of other users on a hardened /proc).
  std::vector<std::string> argv;
  // The argument vector joined with single spaces.
  std::string command_line;
};

// The cumulative bytes a process passed through read and write calls.
struct io_counters {
  std::uint64_t read_chars = 0;
  std::uint64_t written_chars = 0;
};

// Points every reader of this module at another /proc-like tree (tests).  Safe
// while other threads read the table: they read the old tree or the new.
void set_proc_root(std::string root);
const std::string& proc_root();

// Every process, in ascending process-id order.  A process that vanishes
// during the scan is skipped.
std::vector<process_entry> scan_processes();

// The processes whose ids `earlier` (a listing, ascending) does not hold: a
// second look for processes started since, at the cost of reading only
// theirs.
std::vector<process_entry> scan_new_processes(const std::vector<process_entry>& earlier);

// True while the process exists (a zombie included).
bool process_exists(pid_t pid);

// The argument vector of one process; empty when it cannot be read.
std::vector<std::string> read_process_argv(pid_t pid);

// The environment a process was started with ("NAME=value" each); empty when
// it cannot be read (a process of another user, one that has gone).
std::vector<std::string> read_process_environ(pid_t pid);

// The process's own rchar and wchar.  Absent when the process is gone.
// Throws std::system_error when the counters exist but may not be read
// (a process of another user, say).
std::optional<io_counters> read_io_counters(pid_t pid);

// From /proc/PID/stat: the state letter, the parent's process id and the
// start time (clock ticks after boot).  Absent when the process is gone.
struct process_stat {
  char state = '?';  // 'Z' ended, 'X' being reaped by its parent
  pid_t parent = 0;
  std::uint64_t start_ticks = 0;
};
std::optional<process_stat> read_process_stat(pid_t pid);

// The process ids whose parent is `pid`, ended-but-unreaped ones included.
// Empty when the process is gone.
std::vector<pid_t> read_child_pids(pid_t pid);

// Reads a whole (small) file with plain read calls.  False, errno set, when
// it cannot.
bool read_text_file(const std::string& path, std::string& out);

// The kernel's clock ticks per second (the unit of /proc's CPU times).
long clock_ticks_per_second();

// The descriptors this process has open now.
size_t count_open_descriptors();

// The argument vector joined with single spaces.
std::string join_command_line(const std::vector<std::string>& argv);

}  // namespace portfwd
