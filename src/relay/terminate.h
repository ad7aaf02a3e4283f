// Relay termination: ends relays found through the process table.
//
// Each process is opened through a pidfd when it is matched, its argument
// vector checked again, and signalled through that pidfd, so a process id
// reused by an unrelated process in between is never signalled.  A process is
// sent SIGTERM and given 5 seconds (an ended child of ours is reaped at once),
// then SIGKILL.  Console lines: "终止 socat 进程: {port}, PID: {pid}" for a
// relay that ended on SIGTERM, "强制终止 socat 进程: {port}, PID: {pid}" for one
// that was killed.
//
// No lock is taken, and nothing here knows the forwarding table.
// A failure other than the process being gone (no permission to signal it,
// say) throws std::system_error and stops the walk.
#pragma once

#include <chrono>
#include <string>

namespace portfwd {

inline constexpr std::chrono::milliseconds kTerminateGrace{5000};

// Ends the first relay of the port in ascending process-id order that can be
// ended; at most one process per call.
void terminate_socat_process(const std::string& local_port);

// terminate_socat_process, then one more pass that ends every further process
// matching the relay rule for the port (the relay's connection processes), so
// nothing of the forwarding keeps carrying traffic or holding the port.
void terminate_all_relays_of_port(const std::string& local_port);

}  // namespace portfwd
