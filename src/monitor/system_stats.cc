#include "monitor/system_stats.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>

#include "relay/process_table.h"

namespace portfwd {
namespace {

struct cpu_sample {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

std::mutex cpu_lock;
cpu_sample previous_sample;
bool have_previous = false;
double last_cpu_usage = 0.0;

double round_one_decimal(double v) { return std::round(v * 10.0) / 10.0; }

std::ifstream open_proc(const char* name) {
  std::ifstream in(proc_root() + "/" + name);
  if (!in) throw std::runtime_error(proc_root() + "/" + name + " 无法读取");
  return in;
}

cpu_sample take_cpu_sample() {
  std::ifstream in = open_proc("stat");
  std::string label;
  in >> label;
  if (label != "cpu") throw std::runtime_error("/proc/stat 格式无法识别");
  std::uint64_t values[10] = {};
  cpu_sample s;
  for (int i = 0; i < 10 && (in >> values[i]); ++i) {
  }
  // user nice system idle iowait irq softirq steal (guest is inside user).
  std::uint64_t idle = values[3] + values[4];
  for (int i = 0; i < 8; ++i) s.total += values[i];
  s.busy = s.total - idle;
  return s;
}

}  // namespace

void prime_cpu_sample() {
  cpu_sample s = take_cpu_sample();
  std::lock_guard<std::mutex> lock(cpu_lock);
  previous_sample = s;
  have_previous = true;
}

double read_cpu_usage() {
  cpu_sample now = take_cpu_sample();
  std::lock_guard<std::mutex> lock(cpu_lock);
  if (have_previous && now.total > previous_sample.total) {
    double busy = static_cast<double>(now.busy - std::min(now.busy, previous_sample.busy));
    double total = static_cast<double>(now.total - previous_sample.total);
    last_cpu_usage = round_one_decimal(std::clamp(100.0 * busy / total, 0.0, 100.0));
    previous_sample = now;
  } else if (!have_previous) {
    previous_sample = now;
    have_previous = true;
  }
  return last_cpu_usage;
}

double read_memory_usage() {
  std::ifstream in = open_proc("meminfo");
  std::string key;
  std::uint64_t value = 0, total = 0, available = 0;
  bool have_total = false, have_available = false;
  std::string unit;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    fields >> key >> value;
    if (key == "MemTotal:") total = value, have_total = true;
    if (key == "MemAvailable:") available = value, have_available = true;
  }
  if (!have_total || !have_available || total == 0)
    throw std::runtime_error("/proc/meminfo 缺少 MemTotal 或 MemAvailable");
  double used = static_cast<double>(total - std::min(total, available));
  return round_one_decimal(100.0 * used / static_cast<double>(total));
}

std::pair<std::uint64_t, std::uint64_t> read_network_totals() {
  std::ifstream in = open_proc("net/dev");
  std::string line;
  std::uint64_t sent = 0, received = 0;
  int lineno = 0;
  while (std::getline(in, line)) {
    if (++lineno <= 2) continue;  // the two heading lines
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream fields(line.substr(colon + 1));
    std::uint64_t v[16] = {};
    int got = 0;
    while (got < 16 && (fields >> v[got])) ++got;
    if (got < 9) throw std::runtime_error("/proc/net/dev 格式无法识别");
    received += v[0];
    sent += v[8];
  }
  return {sent, received};
}

system_figures read_system_figures() {
  system_figures f;
  f.cpu_usage = read_cpu_usage();
  f.memory_usage = read_memory_usage();
  auto [sent, received] = read_network_totals();
  f.network_sent = sent;
  f.network_received = received;
  return f;
}

nlohmann::ordered_json system_figures_to_json(const system_figures& figures) {
  nlohmann::ordered_json j;
  j["cpu_usage"] = figures.cpu_usage;
  j["memory_usage"] = figures.memory_usage;
  j["network_sent"] = figures.network_sent;
  j["network_received"] = figures.network_received;
  return j;
}

}  // namespace portfwd
