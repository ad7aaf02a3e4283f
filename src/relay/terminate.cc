#include "relay/terminate.h"

#include <signal.h>

#include <vector>

#include "relay/relay_baseline.h"
#include "relay/relay_rule.h"
#include "sys/child_process.h"
#include "sys/console.h"
#include "sys/process_table.h"

namespace portfwd {
namespace {

enum class end_result { ended, killed, gone };

// SIGTERM, the grace wait, SIGKILL.  With wait_after_kill the killed process
// is also given a moment to disappear, so the port reads free afterwards.
end_result end_process(pid_t pid, const std::string& local_port, bool wait_after_kill) {
  process_handle process = open_process(pid);
  if (!process.valid()) return end_result::gone;
  // The pid may have been reused between the scan and the open.
  if (!matches_relay(read_process_argv(pid), local_port)) return end_result::gone;
  if (send_signal(process, SIGTERM) == signal_result::sent &&
      wait_for_exit(process, static_cast<int>(kTerminateGrace.count()))) {
    reap_if_child(process);
    return end_result::ended;
  }
  if (send_signal(process, SIGKILL) == signal_result::gone) return end_result::gone;
  if (wait_after_kill && wait_for_exit(process, 1000)) reap_if_child(process);
  return end_result::killed;
}

void report(end_result result, const std::string& local_port, pid_t pid) {
  if (result != end_result::gone) forget_relay_baseline(pid);
  if (result == end_result::ended)
    print_line("终止 socat 进程: " + local_port + ", PID: " + std::to_string(pid));
  else if (result == end_result::killed)
    print_line("强制终止 socat 进程: " + local_port + ", PID: " + std::to_string(pid));
}

}  // namespace

void terminate_socat_process(const std::string& local_port) {
  for (const process_entry& p : scan_processes()) {
    if (!entry_matches_relay(p, local_port)) continue;
    end_result result = end_process(p.pid, local_port, false);
    report(result, local_port, p.pid);
    if (result != end_result::gone) return;
  }
}

void terminate_all_relays_of_port(const std::string& local_port) {
  terminate_socat_process(local_port);
  for (const process_entry& p : scan_processes()) {
    if (!entry_matches_relay(p, local_port)) continue;
    report(end_process(p.pid, local_port, true), local_port, p.pid);
  }
}

}  // namespace portfwd
