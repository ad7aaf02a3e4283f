#include "service/restore.h"

#include <algorithm>
#include <chrono>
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
#include "service/health.h"
#include "service/operations.h"
#include "service/refresh.h"
#include "state/config_file.h"
#include "state/config_reader.h"
#include "sys/console.h"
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
    size_t cut = find_leftovers(begin, end, failure);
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

  // Notes each element's leftover relays from one listing.  Stops at the
  // first element whose relay may not be signalled: that element and those
  // after it are not restored.  Returns where the round ends.
  size_t find_leftovers(size_t begin, size_t end, std::optional<std::string>& failure) {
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
        try {
          throw_signal_refused(w.leftovers.front());
        } catch (const std::exception& e) {
          failure = e.what();
        }
        w.leftovers.clear();
        return k;
      }
    }
    return end;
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
    bool stored_running = w.stored.info.status == "running";
    std::string protocol = w.stored.info.protocol;
    running_socats.assign(key, w.stored.info);
    if (!stored_running) return;
    if (w.foreign) {
      // The port is taken, by another instance's relay.
      if (check_launch_arguments(protocol, key, w.stored.info.remote_host,
                                 w.stored.info.remote_port) != launch_outcome::invalid_protocol)
        fail_launch(w);
      return;
    }
    const forwarding_info& record = *static_cast<const forwarding_table&>(running_socats).find(key);
    auto started = clock::now();
    pid_t pid = 0;
    launch_outcome outcome = start_socat(protocol, key, record.remote_host, record.remote_port,
                                         &pid, options_of(record));
    if (outcome == launch_outcome::invalid_protocol) return;
    if (outcome == launch_outcome::not_running) {
      fail_launch(w);
      std::string loop = own_target_problem(key, record.remote_host, record.remote_port,
                                            options_of(record));
      if (!loop.empty()) w.lines.push_back("端口 " + key + " 的转发没有启动: " + loop);
      return;
    }
    w.pending = true;
    w.pid = pid;
    w.started = started;
  }

  void fail_launch(element_work& w) REQUIRES(table_lock) {
    w.lines.push_back("启动 socat 失败: " + w.stored.local_port);
    if (forwarding_info* info = running_socats.find(w.stored.local_port)) info->status = "stopped";
  }

  // One wait for every launch of the round, then one listing for all checks.
  void check_launches(size_t begin, size_t end) REQUIRES(table_lock) {
    clock::time_point last = clock::time_point::min();
    for (size_t k = begin; k < end; ++k)
      if (elements_[k].pending && elements_[k].started > last) last = elements_[k].started;
    if (last == clock::time_point::min()) return;
    std::this_thread::sleep_until(last + kLaunchCheckDelay);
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

}  // namespace

void load_config_from_json() {
  // Health and the metrics answer from it until the relays are back.
  service::remember_health_before_reload();
  reload_marker reloading;
  table_guard lock;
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

}  // namespace portfwd
