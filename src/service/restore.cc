#include "service/restore.h"

#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "relay/launch.h"
#include "relay/relay_baseline.h"
#include "relay/relay_rule.h"
#include "relay/terminate.h"
#include "service/refresh.h"
#include "state/config_file.h"
#include "state/config_reader.h"
#include "sys/console.h"
#include "sys/process_table.h"

namespace portfwd {
namespace {

using clock = std::chrono::steady_clock;

// Two port texts whose relays could mention each other; conservative (a
// prefix either way), so only the cost of a fresh scan rides on it.
bool ports_may_collide(const std::string& a, const std::string& b) {
  return a.compare(0, b.size(), b) == 0 || b.compare(0, a.size(), a) == 0;
}

bool collides_with_any(const std::string& port, const std::vector<std::string>& others) {
  for (const auto& o : others)
    if (ports_may_collide(port, o)) return true;
  return false;
}

struct pending_check {
  std::string key;
  std::string protocol;
  clock::time_point started;
  pid_t pid = 0;
  bool refused = false;  // launch refused the arguments: fails without a wait
};

class restore_run {
 public:
  void element(stored_forwarding stored) REQUIRES(table_lock) {
    std::string key = std::move(stored.local_port);
    forwarding_info info = std::move(stored.info);
    for (const auto& p : pending_)
      if (ports_may_collide(key, p.key)) {
        finish_pending();
        break;
      }
    if (collides_with_any(key, touched_since_scan_)) take_snapshot();
    if (listing_has_relay(snapshot_, key)) {
      print_line("检测到残留进程，清理端口 " + key);
      terminate_socat_process(key);
    }
    touched_since_scan_.push_back(key);
    std::string protocol = info.protocol;
    bool stored_running = info.status == "running";
    running_socats.assign(key, std::move(info));
    if (!stored_running) return;
    auto started = clock::now();
    pid_t pid = 0;
    const forwarding_info& record = *running_socats.find(key);
    launch_outcome outcome =
        start_socat(protocol, key, record.remote_host, record.remote_port, &pid);
    if (outcome == launch_outcome::invalid_protocol) return;
    pending_check check;
    check.key = key;
    check.protocol = protocol;
    check.started = started;
    check.pid = pid;
    check.refused = outcome == launch_outcome::not_running;
    pending_.push_back(std::move(check));
  }

  void finish_pending() REQUIRES(table_lock) {
    if (pending_.empty()) return;
    clock::time_point last = clock::time_point::min();
    for (const auto& p : pending_)
      if (!p.refused && p.started > last) last = p.started;
    if (last != clock::time_point::min()) std::this_thread::sleep_until(last + kLaunchCheckDelay);
    std::vector<process_entry> listing = scan_processes();
    for (const auto& p : pending_) {
      if (!p.refused && listing_has_relay(listing, p.key)) {
        record_relay_baseline(p.pid);
        start_status_refresh(p.key, p.protocol);
        continue;
      }
      print_line("启动 socat 失败: " + p.key);
      if (forwarding_info* info = running_socats.find(p.key)) info->status = "stopped";
    }
    pending_.clear();
  }

  void take_snapshot() {
    snapshot_ = scan_processes();
    touched_since_scan_.clear();
  }

 private:
  std::vector<pending_check> pending_;
  std::vector<process_entry> snapshot_;
  std::vector<std::string> touched_since_scan_;
};

}  // namespace

void load_config_from_json() {
  mutex_lock lock(table_lock);
  running_socats.clear();
  config_contents contents = read_config_file(CONFIG_FILE);
  if (!contents.present) return;
  restore_run run;
  std::optional<std::string> failure = contents.failure;
  try {
    if (!contents.forwardings.empty() || failure) run.take_snapshot();
    for (auto& stored : contents.forwardings) run.element(std::move(stored));
    run.finish_pending();
  } catch (const std::exception& e) {
    try {
      run.finish_pending();
    } catch (...) {
    }
    failure = e.what();
  }
  if (failure) print_line("加载配置失败: " + *failure);
}

}  // namespace portfwd
