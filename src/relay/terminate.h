// Relay termination: ends relays found through the process table.
//
// Each process is opened through a pidfd when it is matched, its argument
// vector checked again, and signalled through that pidfd, so a process id
// reused by an unrelated process in between is never signalled.  Processes
// are ended together: SIGTERM to every one, one shared grace wait of 5
// seconds (an ended child of ours is reaped at once), SIGKILL to whatever is
// left, and one shared wait of up to a second for those to disappear, so a
// killed relay is never found again, and k relays that ignore SIGTERM cost 5
// seconds, not k times that.
//
// Console lines: "终止 socat 进程: {port}, PID: {pid}" for a relay that ended on
// SIGTERM, "强制终止 socat 进程: {port}, PID: {pid}" for one that was killed.
//
// No lock is taken, and nothing here knows the forwarding table.  A process
// that may not be signalled (another user's relay) is left alone and is a
// failure for the caller: std::system_error.  A relay that carries another
// running instance's mark is never signalled at all (end_result::foreign); one
// whose instance has gone is ended like any (instance_marker.h).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace portfwd {

inline constexpr std::chrono::milliseconds kTerminateGrace{5000};
inline constexpr std::chrono::milliseconds kKillSettle{1000};

enum class end_result {
  ended,    // ended on SIGTERM
  killed,   // SIGKILL after the grace
  gone,     // had gone (or was no longer a relay of the port) before it was signalled
  refused,  // may not be signalled; nothing was sent
  foreign,  // carries another instance's mark: never signalled
};

struct relay_process {
  pid_t pid = 0;
  std::string port;  // the local port it was matched for
};

// Ends the processes together, as above.  Results in the order given.
// Prints nothing.
std::vector<end_result> end_relay_processes(const std::vector<relay_process>& processes);

// False when the process may not be signalled (asked without sending
// anything); true otherwise, a process that has gone included.
bool may_signal(pid_t pid);

// The console line for an ended or killed relay; nothing for the others.
void print_termination_line(end_result result, const std::string& local_port, pid_t pid);

// The failure for a relay that may not be signalled.
[[noreturn]] void throw_signal_refused(pid_t pid);

// Ends the first relay of the port in ascending process-id order that can be
// ended; at most one process per call.
void terminate_socat_process(const std::string& local_port);

// Ends every process matching the relay rule for the port (the relay and its
// connection processes) in one batch, with a line for each, then looks once
// more for any that appeared meanwhile; nothing of the forwarding keeps
// carrying traffic or holding the port.
void terminate_all_relays_of_port(const std::string& local_port);

}  // namespace portfwd
