// In-process measurements for bench/run: prints "name value" lines.
//
//   bench_core port_in_use PORT ROUNDS     seconds per is_port_in_use call
//   bench_core bare_scan ROUNDS            seconds per plain /proc scan
//   bench_core traffic ROUNDS              seconds per get_forwarding_traffic
//                                          over the table in ./config.json
//   bench_core table N ROUNDS              list, save and render medians
//                                          with N stopped forwardings
//   bench_core history N                   bytes the traffic history holds for
//                                          N forwardings after 24 h of minutes
//                                          and 90 days
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/page.h"
#include "monitor/traffic.h"
#include "relay/relay_rule.h"
#include "relay/terminate.h"
#include "service/cleanup.h"
#include "service/restore.h"
#include "service/traffic_history.h"
#include "state/config_file.h"
#include "state/forwarding_table.h"

using namespace portfwd;

namespace {

double median_seconds(int rounds, const std::function<void()>& body) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    body();
    times.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// What any tool that looks for a command line must do at least: list /proc
// and read every process's cmdline.
size_t bare_scan() {
  size_t bytes = 0;
  DIR* d = ::opendir("/proc");
  char buf[4096];
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string path = std::string("/proc/") + e->d_name + "/cmdline";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) bytes += static_cast<size_t>(n);
    ::close(fd);
  }
  ::closedir(d);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "";
  if (what == "port_in_use" && argc == 4) {
    std::string port = argv[2];
    int rounds = std::stoi(argv[3]);
    std::printf("port_in_use %.9f\n", median_seconds(rounds, [&] { is_port_in_use(port); }));
  } else if (what == "bare_scan" && argc == 3) {
    std::printf("bare_scan %.9f\n", median_seconds(std::stoi(argv[2]), [] { bare_scan(); }));
  } else if (what == "traffic" && argc == 3) {
    load_config_from_json();
    std::this_thread::sleep_for(std::chrono::seconds(4));  // the refreshes finish
    mutex_lock lock(table_lock);
    std::printf("traffic %.9f\n",
                median_seconds(std::stoi(argv[2]), [] { get_forwarding_traffic(); }));
    cleanup_all_socats();
  } else if (what == "table" && argc == 4) {
    int n = std::stoi(argv[2]), rounds = std::stoi(argv[3]);
    mutex_lock lock(table_lock);
    for (int i = 0; i < n; ++i) {
      forwarding_info info;
      info.protocol = i % 2 ? "udp" : "tcp";
      info.remote_host = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
      info.remote_port = std::to_string(8000 + i);
      info.status = "stopped";
      info.latency = "N/A";
      info.traffic_in_total = 1000ULL * i;
      running_socats.assign(std::to_string(20000 + i), info);
    }
    std::printf("list %.9f\n", median_seconds(rounds, [] {
                  volatile size_t s = table_to_json(running_socats).dump().size();
                  (void)s;
                }));
    std::printf("save %.9f\n", median_seconds(rounds, [] {
                  // A changed document each round, so every save writes and syncs.
                  running_socats.begin()->second.traffic_in_total++;
                  save_config_to_json();
                }));
    std::printf("render %.9f\n", median_seconds(rounds, [] {
                  volatile size_t s = render_page(page_template, running_socats).size();
                  (void)s;
                }));
  } else if (what == "history" && argc == 3) {
    int n = std::stoi(argv[2]);
    {
      mutex_lock lock(table_lock);
      for (int i = 0; i < n; ++i) {
        forwarding_info info;
        info.protocol = "tcp";
        info.remote_host = "10.0.0.1";
        info.remote_port = "80";
        info.status = "stopped";
        running_socats.assign(std::to_string(20000 + i), info);
      }
    }
    // 90 days, then the last 24 hours minute by minute, with traffic each time.
    auto t = std::chrono::system_clock::now() - std::chrono::hours(24 * 90);
    auto s = std::chrono::steady_clock::now();
    auto step = [&](std::chrono::system_clock::duration d) {
      {
        mutex_lock lock(table_lock);
        for (auto& [port, info] : running_socats) info.traffic_in_total += 1000;
      }
      sample_traffic_history({t, s});
      t += d;
      s += d;
    };
    for (int day = 0; day < 90; ++day) step(std::chrono::hours(24));
    for (int minute = 0; minute < 24 * 60; ++minute) step(std::chrono::minutes(1));
    std::printf("history %zu\n", traffic_history_memory());
  } else {
    std::fprintf(stderr, "usage: see the comment at the top of bench_core.cc\n");
    return 2;
  }
  return 0;
}
