/*
 * Reads host and process figures from /proc under proc_root(). CPU usage is a percentage over the
 * interval between two /proc/stat samples, whose state is shared under cpu_lock; memory comes from
 * meminfo, and the network totals are summed over the interface lines of net/dev.
 * read_system_figures caches that combination for 200 ms, while read_host_counters and
 * read_process_figures give the cumulative counters the metrics need. prime_cpu_sample gives the
 * first read_cpu_usage an interval to measure.
 */
#include "monitor/system_stats.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "sys/process_table.h"
#include "sys/thread_annotations.h"

namespace portfwd {
namespace {

// Cumulative clock ticks since boot, from the aggregate "cpu " line.
struct cpu_sample {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

mutex cpu_lock;
cpu_sample previous_sample GUARDED_BY(cpu_lock);
bool have_previous GUARDED_BY(cpu_lock) = false;
// Returned unchanged when no tick has passed since the previous sample; 0.0 until the first real
// interval.
double last_cpu_usage GUARDED_BY(cpu_lock) = 0.0;

double round_one_decimal(double v) { return std::round(v * 10.0) / 10.0; }

std::string read_proc(const char* name) {
  std::string text;
  std::string path = proc_root() + "/" + name;
  // An empty text counts as a failure too, as does a file that cannot be read.
  if (!read_text_file(path, text) || text.empty()) throw std::runtime_error(path + " 无法读取");
  return text;
}

// The number after `key` at the start of a line, in /proc/meminfo's layout.
bool line_value(const std::string& text, const char* key, std::uint64_t& value) {
  size_t len = std::strlen(key);
  for (size_t at = 0; (at = text.find(key, at)) != std::string::npos; at += len) {
    // The key must start a line, so a key text found in the middle of another line is skipped. For
    // "MemTotal:       16384 kB" the parse gives 16384; the trailing " kB" is ignored because only
    // the error code is checked.
    if (at != 0 && text[at - 1] != '\n') continue;
    const char* p = text.data() + at + len;
    const char* end = text.data() + text.size();
    while (p < end && *p == ' ') ++p;
    return std::from_chars(p, end, value).ec == std::errc();
  }
  return false;
}

cpu_sample take_cpu_sample() {
  std::string text = read_proc("stat");
  // The aggregate line is "cpu " with a space; the per-CPU lines "cpu0", "cpu1", and so on are not
  // read.
  if (text.compare(0, 4, "cpu ") != 0) throw std::runtime_error("/proc/stat 格式无法识别");
  std::uint64_t values[10] = {};
  const char* p = text.data() + 4;
  const char* end = text.data() + text.find('\n');
  // Up to ten numbers are read; a shorter line leaves the rest at zero.
  for (int i = 0; i < 10 && p < end; ++i) {
    while (p < end && *p == ' ') ++p;
    auto [next, ec] = std::from_chars(p, end, values[i]);
    if (ec != std::errc()) break;
    p = next;
  }
  cpu_sample s;
  // user nice system idle iowait irq softirq steal (guest is inside user).
  std::uint64_t idle = values[3] + values[4];
  for (int i = 0; i < 8; ++i) s.total += values[i];
  // Example: user 100, system 50, idle 800 and iowait 50, with the rest 0, give total 1000, idle
  // 850 and busy 150; the min keeps busy from wrapping below zero.
  s.busy = s.total - std::min(s.total, idle);
  return s;
}

}  // namespace

void prime_cpu_sample() {
  cpu_sample s = take_cpu_sample();
  mutex_lock lock(cpu_lock);
  previous_sample = s;
  have_previous = true;
}

double read_cpu_usage() {
  cpu_sample now = take_cpu_sample();
  mutex_lock lock(cpu_lock);
  // Only an interval in which ticks advanced is measured; otherwise previous_sample is kept, so
  // the next interval is longer. Example: busy 150→250 and total 1000→1400 give 100·100/400 =
  // 25.0.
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
  std::string text = read_proc("meminfo");
  std::uint64_t total = 0, available = 0;
  if (!line_value(text, "MemTotal:", total) || !line_value(text, "MemAvailable:", available) ||
      total == 0)
    throw std::runtime_error("/proc/meminfo 缺少 MemTotal 或 MemAvailable");
  // Example: MemTotal 16000000 and MemAvailable 4000000 give 75.0.
  double used = static_cast<double>(total - std::min(total, available));
  return round_one_decimal(100.0 * used / static_cast<double>(total));
}

std::pair<std::uint64_t, std::uint64_t> read_network_totals() {
  std::string text = read_proc("net/dev");
  std::uint64_t sent = 0, received = 0;
  size_t line_start = 0;
  int lineno = 0;
  while (line_start < text.size()) {
    size_t line_end = text.find('\n', line_start);
    if (line_end == std::string::npos) line_end = text.size();
    // Every interface line is summed, loopback included.
    if (++lineno > 2) {  // after the two heading lines
      size_t colon = text.find(':', line_start);
      if (colon != std::string::npos && colon < line_end) {
        std::uint64_t v[9] = {};
        const char* p = text.data() + colon + 1;
        const char* end = text.data() + line_end;
        int got = 0;
        while (got < 9 && p < end) {
          while (p < end && *p == ' ') ++p;
          auto [next, ec] = std::from_chars(p, end, v[got]);
          if (ec != std::errc()) break;
          p = next;
          ++got;
        }
        // Each interface line needs nine numbers: receive bytes is the first, and transmit bytes
        // is the ninth, after the eight receive fields.
        if (got < 9) throw std::runtime_error("/proc/net/dev 格式无法识别");
        received += v[0];
        sent += v[8];
      }
    }
    line_start = line_end + 1;
  }
  return {sent, received};
}

system_figures read_system_figures() {
  // Under a burst of requests the figures of the last 200 ms answer: reading
  // /proc (/proc/stat lists every interrupt) costs more than serving the
  // reply, and a CPU interval shorter than a few clock ticks says little.
  static constexpr auto kFreshFor = std::chrono::milliseconds(200);
  // Trivially destructible, so connection threads may still use them at exit.
  static mutex figures_lock;
  static system_figures last GUARDED_BY(figures_lock);
  static std::chrono::steady_clock::time_point last_taken GUARDED_BY(figures_lock) = {};
  {
    mutex_lock lock(figures_lock);
    // A default time_point marks "never taken". The lock is released while /proc is read, so
    // concurrent callers may each read, and the last to finish stores its figures.
    if (last_taken != std::chrono::steady_clock::time_point{} &&
        std::chrono::steady_clock::now() - last_taken < kFreshFor)
      return last;
  }
  system_figures f;
  // Each call advances the shared CPU sample, so caching here also keeps this path's CPU intervals
  // at least 200 ms long.
  f.cpu_usage = read_cpu_usage();
  f.memory_usage = read_memory_usage();
  auto [sent, received] = read_network_totals();
  f.network_sent = sent;
  f.network_received = received;
  mutex_lock lock(figures_lock);
  last = f;
  last_taken = std::chrono::steady_clock::now();
  return f;
}

namespace {

double clock_ticks() { return static_cast<double>(clock_ticks_per_second()); }

// The numbers separated by spaces from `p`, up to the first that is not one.
std::vector<std::uint64_t> space_separated_numbers(const char* p, const char* end) {
  std::vector<std::uint64_t> values;
  while (p < end) {
    while (p < end && *p == ' ') ++p;
    std::uint64_t v = 0;
    auto [next, ec] = std::from_chars(p, end, v);
    if (ec != std::errc()) break;
    values.push_back(v);
    p = next;
  }
  return values;
}

// The numbers after the name on the first line of /proc/stat that starts
// with `key` ("cpu ", "btime ").
std::vector<std::uint64_t> stat_numbers(const std::string& text, const std::string& key) {
  size_t at = text.compare(0, key.size(), key) == 0 ? 0 : text.find("\n" + key);
  if (at == std::string::npos) return {};
  // A match found after a newline points at the '\n'; the increment moves to the key itself.
  if (at != 0) ++at;
  return space_separated_numbers(text.data() + at + key.size(),
                                 text.data() + std::min(text.size(), text.find('\n', at)));
}

}  // namespace

host_counters read_host_counters() {
  host_counters h;
  std::string stat = read_proc("stat");
  std::vector<std::uint64_t> cpu = stat_numbers(stat, "cpu ");
  static const char* const kModes[] = {"user",   "nice", "system",  "idle",
                                       "iowait", "irq",  "softirq", "steal"};
  for (size_t i = 0; i < 8 && i < cpu.size(); ++i)
    h.cpu_seconds_by_mode.emplace_back(kModes[i], static_cast<double>(cpu[i]) / clock_ticks());
  // The ratio comes from the percentage rounded to one decimal: 75.0 gives 0.75.
  h.memory_usage_ratio = read_memory_usage() / 100.0;
  auto [sent, received] = read_network_totals();
  h.network_sent = sent;
  h.network_received = received;
  return h;
}

process_figures read_process_figures() {
  process_figures f;
  std::string status = read_proc("self/status");
  std::uint64_t rss_kib = 0;
  // A missing VmRSS line leaves 0, since the return value is not checked.
  line_value(status, "VmRSS:", rss_kib);
  f.resident_bytes = rss_kib * 1024;
  std::string stat = read_proc("self/stat");
  // After the command name: state is field 3; utime 14, stime 15, starttime 22.
  size_t close = stat.rfind(')');
  std::vector<std::uint64_t> fields;
  if (close != std::string::npos && close + 3 < stat.size())
    fields = space_separated_numbers(stat.data() + close + 3,  // past ") S"
                                     stat.data() + stat.size());
  // fields[0] is field 4 (ppid), so field n is fields[n - 4].
  if (fields.size() > 18) {
    f.cpu_seconds = static_cast<double>(fields[10] + fields[11]) / clock_ticks();
    std::vector<std::uint64_t> btime = stat_numbers(read_proc("stat"), "btime ");
    if (!btime.empty())
      f.start_time_seconds =
          static_cast<double>(btime[0]) + static_cast<double>(fields[18]) / clock_ticks();
  }
  f.open_fds = count_open_descriptors();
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
