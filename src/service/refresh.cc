#include "service/refresh.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <thread>
#include <vector>

#include "relay/backend_probe.h"
#include "relay/probe.h"
#include "relay/relay_index.h"
#include "relay/relay_rule.h"
#include "relay/udp_peers.h"
#include "service/health.h"
#include "state/config_file.h"
#include "sys/exit_watch.h"
#include "sys/never_destroyed.h"
#include "sys/process_table.h"
#include "sys/socket_table.h"

namespace portfwd {
namespace {

using clock = std::chrono::steady_clock;

constexpr size_t kProbesAtOnce = 32;
// Results that arrive this close together share one listing and one save.
constexpr auto kWriteWindow = std::chrono::milliseconds(25);

struct refresh_job {
  std::string local_port;
  std::string protocol;
  std::optional<std::uint64_t> generation;
};

struct backend_job {
  std::string local_port;
  connect_target target;
};

struct refresh_result {
  refresh_job job;
  std::string latency;
};

// Writes one result into its record; false when it is stale or gone.
bool write_result(const refresh_result& r, bool relay_present) REQUIRES(table_lock) {
  const forwarding_table& table = running_socats;
  std::optional<size_t> at = table.position(r.job.local_port);
  if (!at) return false;
  if (r.job.generation && table.entry_at(*at).second.relay_generation != *r.job.generation)
    return false;
  forwarding_info& info = running_socats.record_at(*at);
  info.latency = r.latency;
  info.status = relay_present ? "running" : "stopped";
  return true;
}

class refresh_pool {
 public:
  refresh_pool() {
    prepare_exit_watch();
    std::thread([this] { start_probes(); }).detach();
    std::thread([this] { write_results(); }).detach();
    std::thread([this] { probe_backends_loop(); }).detach();
    std::thread([this] { sweep_udp_peers(); }).detach();
  }

  void submit(refresh_job job, std::optional<backend_job> backend) {
    {
      mutex_lock lock(lock_);
      queued_.push_back(std::move(job));
      ++unfinished_;
      if (backend) {
        backends_.push_back(std::move(*backend));
        ++unfinished_;
      }
    }
    changed_.notify_all();
  }

  // No probe starts after this; those running are left to end.
  void stop() {
    {
      mutex_lock lock(lock_);
      stopping_ = true;
    }
    changed_.notify_all();
  }

  bool wait_idle(std::chrono::milliseconds timeout) {
    auto deadline = clock::now() + timeout;
    mutex_unique_lock lock(lock_);
    return changed_.wait_until(lock, deadline,
                               [this]() NO_THREAD_SAFETY_ANALYSIS { return unfinished_ == 0; });
  }

 private:
  void finish_probe(refresh_job job, std::string latency) {
    {
      mutex_lock lock(lock_);
      --probing_;
      results_.push_back({std::move(job), std::move(latency)});
    }
    changed_.notify_all();
  }

  void start_probes() {
    for (;;) {
      refresh_job job;
      {
        mutex_unique_lock lock(lock_);
        changed_.wait(lock, [this]() NO_THREAD_SAFETY_ANALYSIS {
          return !stopping_ && !queued_.empty() && probing_ < kProbesAtOnce;
        });
        job = std::move(queued_.front());
        queued_.pop_front();
        ++probing_;
      }
      std::optional<std::vector<std::string>> argv =
          build_probe_command(job.protocol, "localhost", job.local_port);
      clock::time_point started = clock::now();
      process_handle probe;
      try {
        if (argv) probe = spawn_child(*argv, output_mode::discard);
      } catch (const std::exception&) {
        argv.reset();  // nc cannot be started
      }
      if (!argv || !probe.valid()) {
        finish_probe(std::move(job), "N/A");
        continue;
      }
      if (job.protocol == "udp") {
        {
          mutex_lock lock(lock_);
          udp_probes_.push_back({job.local_port, probe.pid()});
        }
        changed_.notify_all();
      }
      auto shared = std::make_shared<refresh_job>(std::move(job));
      watch_exit(std::move(probe), started + kProbeLimit,
                 [this, shared, started](bool ended, clock::time_point when) {
                   finish_probe(std::move(*shared), ended ? latency_text(when - started) : "N/A");
                 });
    }
  }

  void write_results() {
    for (;;) {
      std::vector<refresh_result> batch;
      {
        mutex_unique_lock lock(lock_);
        changed_.wait(lock, [this]() NO_THREAD_SAFETY_ANALYSIS { return !results_.empty(); });
        // Give the probes still running a moment to join this batch.
        auto until = clock::now() + kWriteWindow;
        changed_.wait_until(lock, until, [this]() NO_THREAD_SAFETY_ANALYSIS {
          return probing_ == 0 && queued_.empty();
        });
        batch.assign(std::make_move_iterator(results_.begin()),
                     std::make_move_iterator(results_.end()));
        results_.clear();
      }
      write_batch(batch);
      {
        mutex_lock lock(lock_);
        unfinished_ -= batch.size();
      }
      changed_.notify_all();
    }
  }

  // After each UDP probe, the per-peer process the probe's datagram made a
  // relay fork (udp_peers.h) is ended, so probes do not pile up processes.
  // Each round looks for the new probes' sockets first (a probe lives about
  // 2 s), then ends the peers of every probe that has gone in one batch.  The
  // relay may fork a peer late on a loaded machine, after its probe has gone,
  // so a gone probe's peers are looked for a second time half a second
  // later.
  void sweep_udp_peers() {
    struct watched_probe {
      udp_probe probe;
      clock::time_point since;
      std::optional<udp_source> source;
      std::optional<clock::time_point> gone;  // when the probe was seen gone
    };
    constexpr auto kSecondLook = std::chrono::milliseconds(500);
    std::vector<watched_probe> watched;
    for (;;) {
      {
        mutex_unique_lock lock(lock_);
        if (watched.empty())
          changed_.wait(lock, [this]() NO_THREAD_SAFETY_ANALYSIS { return !udp_probes_.empty(); });
        for (udp_probe& p : udp_probes_) watched.push_back({std::move(p), clock::now(), {}, {}});
        udp_probes_.clear();
      }
      auto now = clock::now();
      std::vector<watched_probe> still;
      std::vector<udp_peer> to_end;
      std::vector<socket_entry> udp_table = read_socket_table(socket_protocol::udp);
      for (watched_probe& w : watched) {
        if (w.gone) {
          if (now - *w.gone < kSecondLook) {
            still.push_back(w);
          } else {
            to_end.push_back({w.probe.local_port, w.source->port, w.source->address});
          }
          continue;
        }
        std::optional<udp_source> source = udp_source_of(w.probe.nc_pid, udp_table);
        if (!w.source) {
          // The probe's socket appears soon after its start; a probe that
          // ends without one sent nothing and made no peer.
          w.source = source;
          if (w.source || (process_exists(w.probe.nc_pid) && now - w.since < kProbeLimit))
            still.push_back(w);
          continue;
        }
        // The per-peer process serves until the probe has gone.
        if (source == w.source && now - w.since < kProbeLimit + std::chrono::seconds(1)) {
          still.push_back(w);
          continue;
        }
        to_end.push_back({w.probe.local_port, w.source->port, w.source->address});
        w.gone = now;
        still.push_back(w);
      }
      end_udp_peer_processes(to_end);
      watched.swap(still);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Backend probes run beside the latency probes, all queued ones together.
  void probe_backends_loop() {
    for (;;) {
      std::vector<backend_job> batch;
      {
        mutex_unique_lock lock(lock_);
        changed_.wait(
            lock, [this]() NO_THREAD_SAFETY_ANALYSIS { return !stopping_ && !backends_.empty(); });
        batch.swap(backends_);
      }
      std::vector<connect_target> targets;
      for (const backend_job& job : batch) targets.push_back(job.target);
      std::vector<backend_reading> readings = probe_backends(targets);
      for (size_t i = 0; i < batch.size(); ++i)
        record_backend_reading(batch[i].local_port,
                               batch[i].target.host + ":" + batch[i].target.port, readings[i]);
      {
        mutex_lock lock(lock_);
        unfinished_ -= batch.size();
      }
      changed_.notify_all();
    }
  }

  void write_batch(const std::vector<refresh_result>& batch) EXCLUDES(table_lock) {
    std::vector<process_entry> listing = scan_processes();
    relay_index index(listing);
    std::vector<bool> present;
    for (const refresh_result& r : batch) present.push_back(index.has_relay(r.job.local_port));
    table_guard guard;
    bool wrote = false;
    for (size_t i = 0; i < batch.size(); ++i) wrote |= write_result(batch[i], present[i]);
    if (!wrote) return;
    try {
      save_config_to_json();
    } catch (const std::exception&) {
      // A port that is not a decimal integer: there is no caller to hand it
      // to; the next save by a request reports it.
    }
  }

  mutex lock_;
  std::condition_variable_any changed_;
  std::deque<refresh_job> queued_ GUARDED_BY(lock_);
  size_t probing_ GUARDED_BY(lock_) = 0;
  std::vector<refresh_result> results_ GUARDED_BY(lock_);
  std::vector<backend_job> backends_ GUARDED_BY(lock_);
  struct udp_probe {
    std::string local_port;
    pid_t nc_pid = 0;
  };
  std::deque<udp_probe> udp_probes_ GUARDED_BY(lock_);
  size_t unfinished_ GUARDED_BY(lock_) = 0;  // submitted and not yet written
  bool stopping_ GUARDED_BY(lock_) = false;
};

refresh_pool& the_pool() {
  static refresh_pool& pool = never_destroyed<refresh_pool>();
  return pool;
}

}  // namespace

void update_status(const std::string& local_port, const std::string& protocol,
                   std::optional<std::uint64_t> generation) {
  refresh_result r{{local_port, protocol, generation}, {}};
  r.latency = check_port_status(protocol, "localhost", local_port);
  bool relay_present = is_socat_running(local_port);
  table_guard guard;
  if (write_result(r, relay_present)) save_config_to_json();
}

void start_status_refresh(const std::string& local_port, const std::string& protocol) {
  std::optional<std::uint64_t> generation;
  std::optional<backend_job> backend;
  const forwarding_table& table = running_socats;
  if (const forwarding_info* info = table.find(local_port)) {
    generation = info->relay_generation;
    // The backend of a TCP forwarding is probed beside it.
    if (protocol == "tcp" && is_valid_host_text(info->remote_host) &&
        is_valid_port_text(info->remote_port))
      backend = backend_job{local_port, {info->remote_host, info->remote_port}};
  }
  the_pool().submit({local_port, protocol, generation}, std::move(backend));
}

bool wait_for_refreshes(std::chrono::milliseconds timeout) { return the_pool().wait_idle(timeout); }

void stop_refreshes() { the_pool().stop(); }

}  // namespace portfwd
