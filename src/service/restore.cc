#include "service/restore.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "relay/instance_marker.h"
#include "relay/launch.h"
#include "relay/relay_baseline.h"
#include "relay/relay_family.h"
#include "relay/relay_index.h"
#include "relay/relay_rule.h"
#include "relay/terminate.h"
#include "monitor/traffic.h"
#include "service/forwarding_check.h"
#include "state/forwarding_fields.h"
#include "service/health.h"
#include "service/operations.h"
#include "service/refresh.h"
#include "state/config_file.h"
#include "state/config_reader.h"
#include "sys/clock.h"
#include "sys/console.h"
#include "sys/never_destroyed.h"
#include "sys/process_table.h"

namespace portfwd {
namespace {

using clock = std::chrono::steady_clock;

// Two port texts whose relays could be taken for each other's: equal digit
// strings, or, for other text, a prefix either way (conservative, so only a
// round boundary rides on it).
bool ports_may_collide(const std::string& a, const std::string& b) {
  if (is_digit_text(a) && is_digit_text(b)) return a == b;
  return a.compare(0, b.size(), b) == 0 || b.compare(0, a.size(), a) == 0;
}

struct element_work {
  stored_forwarding stored;
  std::vector<std::string> lines;  // printed in file order once the round ends
  // Leftover relays of the port, the started ones first (relay_family.h).
  // The first that can be ended is the one the console names; of a TCP port
  // only that one is ended (its connection processes keep their
  // connections), of a UDP port all are.
  std::vector<pid_t> leftovers;
  bool udp = false;
  // Another instance serves the port: its relay is left alone and this
  // element is not started.
  bool foreign = false;
  // The launch.
  bool pending = false;
  pid_t pid = 0;
  clock::time_point started;
};

class restore_run {
 public:
  explicit restore_run(std::vector<stored_forwarding> stored) {
    for (auto& s : stored) {
      elements_.emplace_back();
      elements_.back().stored = std::move(s);
    }
  }

  // Runs every round; returns the failure that stopped it, if any.
  std::optional<std::string> run() REQUIRES(table_lock) {
    size_t begin = 0;
    while (begin < elements_.size()) {
      size_t end = begin + 1;
      while (end < elements_.size() && !collides(begin, end)) ++end;
      std::optional<std::string> failure = round(begin, end);
      if (failure) return failure;
      begin = end;
    }
    return std::nullopt;
  }

 private:
  bool collides(size_t begin, size_t candidate) const {
    for (size_t k = begin; k < candidate; ++k)
      if (ports_may_collide(elements_[k].stored.local_port, elements_[candidate].stored.local_port))
        return true;
    return false;
  }

  // One round over elements [begin, end).  Elements after a failure are left
  // alone; the lines of those before it are printed.
  std::optional<std::string> round(size_t begin, size_t end) REQUIRES(table_lock) {
    std::optional<std::string> failure;
    size_t cut = end;
    find_leftovers(begin, end);
    end_leftovers(begin, cut);
    size_t launched = begin;
    try {
      for (; launched < cut; ++launched) put_and_launch(elements_[launched]);
    } catch (const std::exception& e) {
      // The element whose launch failed keeps its record, as stored.
      failure = e.what();
      ++launched;
    }
    check_launches(begin, launched);
    for (size_t k = begin; k < launched; ++k)
      for (const std::string& line : elements_[k].lines) print_line(line);
    return failure;
  }

  // Notes each element's leftover relays from one listing.  A relay of a
  // live instance is left alone, and so is one that may not be signalled
  // (another user's): a line says so, and the element is not started (its
  // port is taken) and goes on as stopped.  A relay whose instance has gone
  // (relay_index.h) is a leftover like any.
  void find_leftovers(size_t begin, size_t end) {
    std::vector<process_entry> listing = scan_processes();
    relay_index index(listing);
    for (size_t k = begin; k < end; ++k) {
      element_work& w = elements_[k];
      for (size_t i : index.foreign_relays_of(w.stored.local_port)) {
        w.foreign = true;
        w.lines.push_back("端口 " + w.stored.local_port + " 的 socat 进程 (PID " +
                          std::to_string(listing[i].pid) + ") 属于另一个实例 (" +
                          instance_directory_of(listing[i].pid).value_or("?") + ")，不结束它");
      }
      std::vector<size_t> found = relays_started_first(index, w.stored.local_port);
      if (found.empty()) continue;
      w.udp = listens_on_udp(listing[found.front()]);
      for (size_t i : found) w.leftovers.push_back(listing[i].pid);
      if (!may_signal(w.leftovers.front())) {
        w.foreign = true;
        w.lines.push_back("端口 " + w.stored.local_port + " 的 socat 进程 (PID " +
                          std::to_string(w.leftovers.front()) +
                          ") 不能由本程序结束 (属于另一个用户?)，不结束它");
        w.leftovers.clear();
      }
    }
  }

  // Ends the noted leftovers together.  A TCP port whose first leftover had
  // already gone tries its next one in a further batch, as a walk over the
  // listing would.
  void end_leftovers(size_t begin, size_t end) {
    std::vector<size_t> next(end, 0);  // per element: the next leftover to try
    for (size_t k = begin; k < end; ++k)
      if (!elements_[k].leftovers.empty())
        elements_[k].lines.push_back("检测到残留进程，清理端口 " + elements_[k].stored.local_port);
    for (;;) {
      std::vector<relay_process> batch;
      std::vector<size_t> owner;
      for (size_t k = begin; k < end; ++k) {
        element_work& w = elements_[k];
        size_t last = w.udp ? w.leftovers.size() : std::min(next[k] + 1, w.leftovers.size());
        for (size_t c = next[k]; c < last; ++c) {
          batch.push_back({w.leftovers[c], w.stored.local_port});
          owner.push_back(k);
        }
      }
      if (batch.empty()) return;
      std::vector<end_result> results = end_relay_processes(batch);
      for (size_t b = 0; b < batch.size(); ++b) {
        element_work& w = elements_[owner[b]];
        size_t& n = next[owner[b]];
        if (n >= w.leftovers.size()) continue;  // already named
        if (results[b] == end_result::ended || results[b] == end_result::killed) {
          w.lines.push_back(
              (results[b] == end_result::ended ? "终止 socat 进程: " : "强制终止 socat 进程: ") +
              w.stored.local_port + ", PID: " + std::to_string(batch[b].pid));
          n = w.leftovers.size();
        } else {
          ++n;
        }
      }
    }
  }

  void put_and_launch(element_work& w) REQUIRES(table_lock) {
    const std::string key = w.stored.local_port;
    bool stored_running = w.stored.info.status == kStatusRunning;
    running_socats.assign(key, w.stored.info);
    if (!stored_running) return;
    relay_target target = relay_target_of(key, w.stored.info);
    failure_reason why;
    target_problem problem = find_target_problem(target, &why);
    // An invalid protocol starts nothing and the record stays as stored.
    if (problem == target_problem::protocol) return;
    if (w.foreign) {
      // The port is taken: by another instance's (or user's) relay.
      fail_launch(w);
      return;
    }
    if (problem != target_problem::none) {
      fail_launch(w);
      if (problem == target_problem::own_target)
        w.lines.push_back("端口 " + key + " 的转发没有启动: " + why.text);
      return;
    }
    auto started = monotonic_now();
    pid_t pid = 0;
    start_relay(target, &pid);
    w.pending = true;
    w.pid = pid;
    w.started = started;
  }

  void fail_launch(element_work& w) REQUIRES(table_lock) {
    w.lines.push_back("启动 socat 失败: " + w.stored.local_port);
    if (forwarding_info* info = running_socats.find(w.stored.local_port))
      info->status = std::string(kStatusStopped);
  }

  // One wait for every launch of the round, then one listing for all checks.
  // A relay that is alive but not yet on its port then (a loaded machine) is
  // watched until it is or ends, as a single launch's is.
  void check_launches(size_t begin, size_t end) REQUIRES(table_lock) {
    clock::time_point first = clock::time_point::max(), last = clock::time_point::min();
    for (size_t k = begin; k < end; ++k)
      if (elements_[k].pending) {
        first = std::min(first, elements_[k].started);
        last = std::max(last, elements_[k].started);
      }
    if (last == clock::time_point::min()) return;
    auto left = last + kLaunchCheckDelay - monotonic_now();
    if (left > clock::duration::zero()) pause_for(left);
    {
      std::vector<pid_t> pids;
      std::vector<relay_target> targets;
      for (size_t k = begin; k < end; ++k)
        if (elements_[k].pending) {
          pids.push_back(elements_[k].pid);
          targets.push_back(relay_target_of(elements_[k].stored.local_port, elements_[k].stored.info));
        }
      wait_until_relays_settled(pids, targets, first);
    }
    std::vector<process_entry> listing = scan_processes();
    relay_index index(listing);
    for (size_t k = begin; k < end; ++k) {
      element_work& w = elements_[k];
      if (!w.pending) continue;
      if (index.has_relay(w.stored.local_port)) {
        record_relay_baseline(w.pid);
        start_status_refresh(w.stored.local_port, w.stored.info.protocol);
      } else {
        fail_launch(w);
      }
    }
  }

  std::vector<element_work> elements_;
};

void restore_from_file() REQUIRES(table_lock) {
  running_socats.clear();
  config_contents contents = read_config_file(CONFIG_FILE);
  bool trouble = contents.present && (contents.failure || !contents.shaped);
  std::optional<std::string> failure = contents.failure;
  if (contents.present) {
    restore_run run(std::move(contents.forwardings));
    if (std::optional<std::string> stopped = run.run()) failure = stopped;
  }
  if (failure) {
    print_line("加载配置失败: " + *failure);
    trouble = true;
  }
  note_config_load(
      trouble, failure ? std::optional<std::string>("加载配置失败: " + *failure) : std::nullopt);
}

}  // namespace

void load_config_from_json() {
  // Health and the metrics answer from it until the relays are back.
  service::remember_health_before_reload();
  reload_marker reloading;
  table_guard lock;
  restore_from_file();
}

namespace {

std::optional<std::string> reload_now() EXCLUDES(table_lock) {
  service::remember_health_before_reload();
  reload_marker reloading;
  table_guard lock;
  // What the relays moved since the last reading, and whatever else is not
  // yet in the file, goes there first: the reload rebuilds the table from
  // the file, and must lose nothing the server acknowledged.
  read_all_traffic_before_ending();
  std::string failure = save_what_is_owed();
  if (!failure.empty()) return "保存配置失败: " + failure;
  restore_from_file();
  return std::nullopt;
}

// The page loads' reloads, numbered as they start.  A page load is served
// by the first reload numbered past the count it found on arrival, which
// began after it arrived; page loads waiting together share one.
struct page_reloads {
  mutex lock;
  std::condition_variable_any finished_one;
  std::uint64_t started GUARDED_BY(lock) = 0;
  std::uint64_t finished GUARDED_BY(lock) = 0;  // the last that ended whole
  bool running GUARDED_BY(lock) = false;
  std::optional<std::string> outcome GUARDED_BY(lock);  // of reload `finished`
};

page_reloads& the_page_reloads() {
  static page_reloads& reloads = never_destroyed<page_reloads>();
  return reloads;
}

}  // namespace

std::optional<std::string> reload_config_for_page() {
  page_reloads& r = the_page_reloads();
  mutex_unique_lock lock(r.lock);
  const std::uint64_t mine = r.started + 1;
  for (;;) {
    if (r.finished >= mine) return r.outcome;
    if (!r.running) break;
    r.finished_one.wait(lock);
  }
  r.running = true;
  const std::uint64_t number = ++r.started;
  lock.unlock();
  std::optional<std::string> outcome;
  try {
    outcome = reload_now();
  } catch (...) {
    // Nobody is served by this one: the next page load waiting starts its own.
    lock.lock();
    r.running = false;
    r.finished_one.notify_all();
    throw;
  }
  lock.lock();
  r.running = false;
  r.finished = number;
  r.outcome = outcome;
  r.finished_one.notify_all();
  return outcome;
}

}  // namespace portfwd
