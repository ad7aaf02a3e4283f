#include "service/traffic_history.h"

#include <cstring>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "monitor/traffic.h"
#include "sys/clock.h"
#include "sys/console.h"
#include "sys/file_io.h"
#include "sys/never_destroyed.h"
#include "sys/thread_annotations.h"

namespace portfwd {
namespace {

using system_clock = std::chrono::system_clock;

constexpr size_t kMinutesKept = 24 * 60;
constexpr size_t kDaysKept = 90;
constexpr size_t kHistoryFileLimit = 16 * 1024 * 1024;
constexpr size_t kMapNodeOverhead = 32;  // a std::map node's links and colour

struct day_total {
  std::int32_t day = 0;  // UTC days since the epoch
  std::uint64_t in = 0;
  std::uint64_t out = 0;
};

// A rate as the upper half of its float (bfloat16, rounded to nearest): 8
// bits of precision, 0.4 % at worst, plenty for a chart, at half the memory.
std::uint16_t pack_rate(float rate) {
  std::uint32_t bits;
  std::memcpy(&bits, &rate, sizeof bits);
  bits += 0x7fff + ((bits >> 16) & 1);
  return static_cast<std::uint16_t>(bits >> 16);
}

float unpack_rate(std::uint16_t packed) {
  std::uint32_t bits = static_cast<std::uint32_t>(packed) << 16;
  float rate;
  std::memcpy(&rate, &bits, sizeof rate);
  return rate;
}

struct forwarding_history {
  // A ring of per-minute rates (pack_rate); `newest` is the last written slot.
  std::vector<std::uint16_t> minutes;
  size_t newest = 0;
  size_t filled = 0;
  double last_minute = 0;       // seconds since the epoch of the newest rate
  std::vector<day_total> days;  // oldest first, at most kDaysKept
  // The totals at the previous sample.
  bool sampled = false;
  std::uint64_t last_in = 0, last_out = 0;
  system_clock::time_point last_at{};
};

mutex history_lock;
std::map<std::string, forwarding_history>& histories GUARDED_BY(history_lock) =
    never_destroyed<std::map<std::string, forwarding_history>>();
// When the file was last written: at most once a minute.
std::chrono::steady_clock::time_point last_written GUARDED_BY(history_lock){};
bool written_once GUARDED_BY(history_lock) = false;
// Days changed since the file was last written.
bool unsaved GUARDED_BY(history_lock) = false;
constexpr auto kWriteEvery = std::chrono::minutes(1);

constexpr time_t kSecondsPerDay = 24 * 60 * 60;

std::int32_t utc_day(system_clock::time_point t) {
  return static_cast<std::int32_t>(system_clock::to_time_t(t) / kSecondsPerDay);
}

std::string day_text(std::int32_t day) {
  return utc_text(static_cast<time_t>(day) * kSecondsPerDay, "%Y-%m-%d");
}

std::optional<std::int32_t> day_of_text(const std::string& text) {
  tm parts{};
  const char* end = ::strptime(text.c_str(), "%Y-%m-%d", &parts);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return static_cast<std::int32_t>(::timegm(&parts) / kSecondsPerDay);
}

void push_minute(forwarding_history& h, float rate, double at) {
  if (h.minutes.empty()) h.minutes.assign(kMinutesKept, 0);
  h.newest = h.filled == 0 ? 0 : (h.newest + 1) % kMinutesKept;
  h.minutes[h.newest] = pack_rate(rate);
  h.filled = std::min(h.filled + 1, kMinutesKept);
  h.last_minute = at;
}

std::vector<float> last_rates(const forwarding_history& h, size_t n) {
  std::vector<float> out;
  n = std::min(n, h.filled);
  for (size_t k = n; k > 0; --k)
    out.push_back(unpack_rate(h.minutes[(h.newest + kMinutesKept - (k - 1)) % kMinutesKept]));
  return out;
}

void keep_last_days(forwarding_history& h) {
  if (h.days.size() > kDaysKept)
    h.days.erase(h.days.begin(), h.days.end() - static_cast<std::ptrdiff_t>(kDaysKept));
}

void add_to_day(forwarding_history& h, std::int32_t day, std::uint64_t in, std::uint64_t out) {
  if (h.days.empty() || h.days.back().day != day) {
    if (h.days.capacity() < kDaysKept) h.days.reserve(kDaysKept + 1);
    h.days.push_back({day, 0, 0});
  }
  h.days.back().in += in;
  h.days.back().out += out;
  keep_last_days(h);
}

std::string history_document() REQUIRES(history_lock) {
  nlohmann::ordered_json days = nlohmann::ordered_json::object();
  for (const auto& [port, h] : histories) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const day_total& d : h.days) list.push_back({day_text(d.day), d.in, d.out});
    days[port] = std::move(list);
  }
  nlohmann::ordered_json doc;
  doc["version"] = 1;
  doc["days"] = std::move(days);
  return doc.dump(1, ' ', true);
}

void load_history_file() {
  file_read file = read_regular_file(HISTORY_FILE, kHistoryFileLimit);
  if (file.status != read_status::ok) return;
  nlohmann::json doc = nlohmann::json::parse(file.text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("days") || !doc["days"].is_object())
    return;
  mutex_lock lock(history_lock);
  for (const auto& [port, list] : doc["days"].items()) {
    if (!list.is_array()) continue;
    forwarding_history& h = histories[port];
    for (const auto& d : list)
      if (d.is_array() && d.size() == 3 && d[0].is_string() && d[1].is_number_unsigned() &&
          d[2].is_number_unsigned())
        if (std::optional<std::int32_t> day = day_of_text(d[0].get<std::string>()))
          h.days.push_back({*day, d[1].get<std::uint64_t>(), d[2].get<std::uint64_t>()});
    keep_last_days(h);
  }
}

}  // namespace

void sample_traffic_history(system_clock::time_point now) {
  std::vector<std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>>> totals;
  {
    table_guard lock;
    try {
      get_forwarding_traffic();  // brings the totals up to date
    } catch (const std::exception&) {
      // A relay whose counters may not be read: the stored totals serve.
    }
    const forwarding_table& table = running_socats;
    for (const auto& [port, info] : table)
      totals.push_back({port, {info.traffic_in_total, info.traffic_out_total}});
  }
  std::int32_t day = utc_day(now);
  double at = std::chrono::duration<double>(now.time_since_epoch()).count();
  std::string document;
  {
    mutex_lock lock(history_lock);
    std::map<std::string, forwarding_history> kept;
    for (const auto& [port, t] : totals) {
      forwarding_history& h = histories[port];
      auto [in, out] = t;
      if (h.sampled) {
        // Totals only grow, but a forwarding made again under the same port
        // starts from zero.
        std::uint64_t din = in >= h.last_in ? in - h.last_in : in;
        std::uint64_t dout = out >= h.last_out ? out - h.last_out : out;
        double seconds = std::chrono::duration<double>(now - h.last_at).count();
        push_minute(h, seconds > 0 ? static_cast<float>((din + dout) / seconds) : 0.0f, at);
        add_to_day(h, day, din, dout);
        unsaved = unsaved || din != 0 || dout != 0;
      }
      h.sampled = true;
      h.last_in = in;
      h.last_out = out;
      h.last_at = now;
      kept[port] = std::move(h);
    }
    histories.swap(kept);
    auto steady_now = std::chrono::steady_clock::now();
    if (!written_once || steady_now - last_written >= kWriteEvery - std::chrono::seconds(1)) {
      written_once = true;
      last_written = steady_now;
      unsaved = false;
      document = history_document();
    }
  }
  if (!document.empty()) replace_file_atomically(HISTORY_FILE, document);
}

void save_traffic_history() {
  std::string document;
  {
    mutex_lock lock(history_lock);
    if (!unsaved) return;
    unsaved = false;
    document = history_document();
  }
  replace_file_atomically(HISTORY_FILE, document);
}

void start_traffic_history() {
  for (const std::string& name : remove_stale_replacements(HISTORY_FILE))
    print_line("已删除残留的临时文件: " + name);
  load_history_file();
  std::thread([] {
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      sample_traffic_history(system_clock::now());
      next += std::chrono::minutes(1);
      std::this_thread::sleep_until(next);
    }
  }).detach();
}

namespace service {

nlohmann::ordered_json traffic_history_of(const std::string& local_port) {
  nlohmann::ordered_json out;
  out["minutes"] = nlohmann::ordered_json::array();
  out["last_minute"] = nullptr;
  out["days"] = nlohmann::ordered_json::array();
  mutex_lock lock(history_lock);
  auto it = histories.find(local_port);
  if (it == histories.end()) return out;
  for (float r : last_rates(it->second, kMinutesKept)) out["minutes"].push_back(r);
  if (it->second.filled) out["last_minute"] = it->second.last_minute;
  for (const day_total& d : it->second.days) {
    nlohmann::ordered_json j;
    j["day"] = day_text(d.day);
    j["in"] = d.in;
    j["out"] = d.out;
    out["days"].push_back(std::move(j));
  }
  return out;
}

nlohmann::ordered_json recent_traffic_rates(size_t minutes) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  mutex_lock lock(history_lock);
  for (const auto& [port, h] : histories) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (float r : last_rates(h, minutes)) list.push_back(r);
    out[port] = std::move(list);
  }
  return out;
}

}  // namespace service

size_t traffic_history_memory() {
  mutex_lock lock(history_lock);
  size_t bytes = 0;
  for (const auto& [port, h] : histories)
    bytes += kMapNodeOverhead + sizeof(port) + sizeof(h) + port.capacity() +
             h.minutes.capacity() * sizeof(h.minutes[0]) + h.days.capacity() * sizeof(day_total);
  return bytes;
}

}  // namespace portfwd
