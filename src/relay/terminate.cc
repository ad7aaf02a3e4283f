/*
 * Ends relay processes by pid in stages: each is opened, its argument vector matched again and its
 * instance mark checked, then every kept handle gets SIGTERM, one shared wait of kTerminateGrace,
 * SIGKILL for the survivors and one shared wait of kKillSettle. A result is overwritten only when
 * a step succeeds or is refused, so a process lost before its signal reports gone. The port-level
 * functions list the process table, pick the port's relays through relay_index, and turn the
 * results into console lines or a system_error.
 */
#include "relay/terminate.h"

#include <signal.h>

#include <cerrno>
#include <set>
#include <system_error>

#include "relay/instance_marker.h"
#include "relay/relay_baseline.h"
#include "relay/relay_index.h"
#include "relay/relay_rule.h"
#include "sys/child_process.h"
#include "sys/console.h"
#include "sys/process_table.h"

namespace portfwd {

std::vector<end_result> end_relay_processes(const std::vector<relay_process>& processes) {
  using clock = std::chrono::steady_clock;
  const std::string own = instance_marker();
  // Every slot starts as gone, and stays so after a failed open, an argument vector that no longer
  // matches, a SIGTERM that is neither sent nor refused, or a SIGKILL that is not sent.
  std::vector<end_result> results(processes.size(), end_result::gone);
  std::vector<process_handle> handles(processes.size());
  std::vector<size_t> signalled;
  for (size_t i = 0; i < processes.size(); ++i) {
    process_handle h = open_process(processes[i].pid);
    if (!h.valid()) continue;
    // The pid may have been reused between the listing and the open.
    if (!matches_relay(read_process_argv(processes[i].pid), processes[i].port)) continue;
    if (belongs_to_other_running_instance(processes[i].pid, own)) {
      results[i] = end_result::foreign;
      continue;
    }
    handles[i] = std::move(h);
  }
  for (size_t i = 0; i < processes.size(); ++i) {
    if (!handles[i].valid()) continue;
    signal_result sent = send_signal(handles[i], SIGTERM);
    if (sent == signal_result::sent) signalled.push_back(i);
    if (sent == signal_result::refused) results[i] = end_result::refused;
  }
  // A process gone at SIGTERM is gone for SIGKILL too.
  std::vector<const process_handle*> waiting;
  for (size_t i : signalled) waiting.push_back(&handles[i]);
  std::vector<bool> ended = wait_for_exits(waiting, clock::now() + kTerminateGrace);
  std::vector<size_t> killed;
  for (size_t k = 0; k < signalled.size(); ++k) {
    size_t i = signalled[k];
    if (ended[k]) {
      reap_if_child(handles[i]);
      results[i] = end_result::ended;
    } else if (send_signal(handles[i], SIGKILL) == signal_result::sent) {
      results[i] = end_result::killed;
      killed.push_back(i);
    }
  }
  std::vector<const process_handle*> dying;
  for (size_t i : killed) dying.push_back(&handles[i]);
  // The return is ignored: the wait only gives killed processes time to disappear before they are
  // reaped and a later listing is taken.
  wait_for_exits(dying, clock::now() + kKillSettle);
  for (size_t i : killed) reap_if_child(handles[i]);
  for (size_t i = 0; i < processes.size(); ++i)
    if (results[i] == end_result::ended || results[i] == end_result::killed)
      forget_relay_baseline(processes[i].pid);
  return results;
}

bool may_signal(pid_t pid) {
  process_handle h = open_process(pid);
  // Signal 0 tests permission without delivering anything; a process that cannot be opened counts
  // as one that may be signalled.
  return !h.valid() || send_signal(h, 0) != signal_result::refused;
}

void print_termination_line(end_result result, const std::string& local_port, pid_t pid) {
  if (result == end_result::ended)
    print_line("终止 socat 进程: " + local_port + ", PID: " + std::to_string(pid));
  else if (result == end_result::killed)
    print_line("强制终止 socat 进程: " + local_port + ", PID: " + std::to_string(pid));
}

void throw_signal_refused(pid_t pid) {
  throw std::system_error(EPERM, std::generic_category(),
                          "无法向进程 " + std::to_string(pid) + " 发送信号");
}

void terminate_socat_process(const std::string& local_port) {
  std::vector<process_entry> listing = scan_processes();
  relay_index index(listing);
  for (size_t i : index.relays_of(local_port)) {
    const process_entry& p = listing[i];
    // One process per batch, so each candidate gets its own grace wait; the loop stops at the
    // first result other than gone, foreign included, and a refusal throws before any line is
    // printed.
    end_result result = end_relay_processes({{p.pid, local_port}}).front();
    if (result == end_result::refused) throw_signal_refused(p.pid);
    print_termination_line(result, local_port, p.pid);
    if (result != end_result::gone) return;
  }
}

void terminate_all_relays_of_port(const std::string& local_port) {
  std::set<pid_t> handled;
  // A connection process forked just before its listener was signalled is
  // found by the second look.
  std::vector<process_entry> first_listing;
  // Pass 0 lists everything and passes 1 and 2 list against the first listing; `handled` keeps a
  // pid seen in an earlier pass out of later batches, and an empty batch ends the loop early.
  for (int pass = 0; pass < 3; ++pass) {
    std::vector<process_entry> listing =
        pass == 0 ? scan_processes() : scan_new_processes(first_listing);
    if (pass == 0) first_listing = listing;
    relay_index index(listing);
    std::vector<relay_process> batch;
    for (size_t i : index.relays_of(local_port))
      if (handled.insert(listing[i].pid).second) batch.push_back({listing[i].pid, local_port});
    if (batch.empty()) return;
    std::vector<end_result> results = end_relay_processes(batch);
    for (size_t k = 0; k < batch.size(); ++k)
      print_termination_line(results[k], local_port, batch[k].pid);
    // Refusals are thrown only after every line of the batch is printed, so a refusal also stops
    // the later passes.
    for (size_t k = 0; k < batch.size(); ++k)
      if (results[k] == end_result::refused) throw_signal_refused(batch[k].pid);
  }
}

}  // namespace portfwd
