/*
 * Ends relays no forwarding should keep: at shutdown every relay of the table's ports plus this
 * instance's untracked ones, and at startup the marked relays of ports config.json no longer
 * holds. Both list the process table, group it by port through relay_index, and end the chosen
 * processes together through end_relay_processes. Console lines name only ended or killed
 * processes.
 */
#include "service/cleanup.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "relay/instance_marker.h"
#include "relay/relay_index.h"
#include "relay/terminate.h"
#include "state/config_file.h"
#include "state/config_reader.h"
#include "sys/console.h"
#include "sys/process_table.h"

namespace portfwd {

void cleanup_all_socats() {
  const forwarding_table& table = running_socats;
  std::vector<std::string> keys = table.keys();
  std::set<std::string> known(keys.begin(), keys.end());
  const std::string marker = instance_marker();
  // Marks a batch entry that belongs to no table key; size_t's maximum is never an index of
  // `keys`.
  constexpr size_t kUntracked = ~size_t{0};
  // Late connection processes (forked while the listing was taken) are found
  // by a second look and ended quietly.
  std::exception_ptr first_failure;
  std::vector<bool> named(keys.size(), false);
  std::vector<process_entry> first_listing;
  // Pass 1 lists against the first listing; its results print nothing, and only its refusals still
  // count.
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<process_entry> listing =
        pass == 0 ? scan_processes() : scan_new_processes(first_listing);
    relay_index index(listing);
    std::vector<relay_process> batch;
    std::vector<size_t> owner;
    for (size_t k = 0; k < keys.size(); ++k)
      for (size_t i : index.relays_of(keys[k])) {
        batch.push_back({listing[i].pid, keys[k]});
        owner.push_back(k);
      }
    // Relays this instance started whose forwardings are no longer in the
    // table (taken out of config.json by hand, then a page load): nothing
    // would end them later.
    for (const auto& [port, relays] : index.by_port()) {
      if (known.count(port)) continue;
      for (size_t i : relays)
        if (carries_instance_marker(listing[i].pid, marker)) {
          batch.push_back({listing[i].pid, port});
          owner.push_back(kUntracked);
        }
    }
    if (pass == 0) first_listing = listing;
    if (batch.empty()) break;
    std::vector<end_result> results = end_relay_processes(batch);
    for (size_t b = 0; b < batch.size(); ++b) {
      size_t k = owner[b];
      // Untracked relays report no failure: a refusal among them is skipped before the check
      // below.
      if (k == kUntracked) {
        if (pass == 0 && (results[b] == end_result::ended || results[b] == end_result::killed))
          print_line("结束无主的 socat 进程: " + batch[b].port +
                     ", PID: " + std::to_string(batch[b].pid));
        continue;
      }
      if (results[b] == end_result::refused) {
        if (!first_failure) {
          try {
            // Thrown and caught once to hold the system_error as an exception_ptr; later refusals
            // only continue, and the rethrow waits until both passes have ended everything they
            // could.
            throw_signal_refused(batch[b].pid);
          } catch (...) {
            first_failure = std::current_exception();
          }
        }
        continue;
      }
      // `named[k]` keeps one line per key, for the first ended or killed process in batch order.
      if (pass == 0 && !named[k] &&
          (results[b] == end_result::ended || results[b] == end_result::killed)) {
        named[k] = true;
        print_termination_line(results[b], keys[k], batch[b].pid);
      }
    }
  }
  if (first_failure) std::rethrow_exception(first_failure);
  print_line("已清理所有 socat 进程");
}

void end_orphan_relays(const std::set<std::string>& stored_ports) {
  std::string marker = instance_marker();
  std::vector<process_entry> listing = scan_processes();
  relay_index index(listing);
  std::vector<relay_process> orphans;
  for (const auto& [port, relays] : index.by_port()) {
    if (stored_ports.count(port)) continue;
    for (size_t i : relays)
      if (carries_instance_marker(listing[i].pid, marker))
        orphans.push_back({listing[i].pid, port});
  }
  // In pid order, as the console lines of a walk over the listing would be.
  std::sort(orphans.begin(), orphans.end(),
            [](const relay_process& a, const relay_process& b) { return a.pid < b.pid; });
  if (orphans.empty()) return;
  std::vector<end_result> results = end_relay_processes(orphans);
  for (size_t i = 0; i < orphans.size(); ++i)
    if (results[i] == end_result::ended || results[i] == end_result::killed)
      print_line("结束无主的 socat 进程: " + orphans[i].port +
                 ", PID: " + std::to_string(orphans[i].pid));
}

void clear_leftovers_of_earlier_runs() {
  table_guard lock;
  remove_stale_temporaries();
  config_contents contents = read_config_file(CONFIG_FILE);
  // A config file that could not be read or is badly shaped ends nothing; a missing one yields no
  // stored ports, so every relay carrying this directory's mark is an orphan.
  if (contents.failure || (contents.present && !contents.shaped)) return;
  std::set<std::string> stored;
  for (const stored_forwarding& f : contents.forwardings) stored.insert(f.local_port);
  end_orphan_relays(stored);
}

}  // namespace portfwd
