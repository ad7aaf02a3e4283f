#include "service/traffic_history.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "monitor/traffic.h"
#include "state/config_file.h"
#include "state/config_reader.h"
#include "sys/clock.h"
#include "sys/console.h"
#include "sys/file_io.h"
#include "sys/never_destroyed.h"
#include "sys/thread_annotations.h"

namespace portfwd {
namespace {

using system_clock = std::chrono::system_clock;
using steady_clock = std::chrono::steady_clock;

constexpr size_t kMinutesKept = 24 * 60;
constexpr std::int32_t kDaysKept = 90;
constexpr size_t kHistoryFileLimit = 16 * 1024 * 1024;
constexpr size_t kKeptAsideCopies = 10;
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
  std::vector<day_total> days;  // by date, each once
  // The totals counted into the days so far; unknown for a forwarding first
  // seen with totals of unknown history (then its first sample only sets it).
  bool counted_known = false;
  std::uint64_t counted_in = 0, counted_out = 0;
  // When it was last sampled, for its rate.
  std::optional<steady_clock::time_point> last_at;
};

mutex history_lock;
std::map<std::string, forwarding_history>& histories GUARDED_BY(history_lock) =
    never_destroyed<std::map<std::string, forwarding_history>>();
// When the file was last written: at most once a minute.
steady_clock::time_point last_written GUARDED_BY(history_lock){};
bool written_once GUARDED_BY(history_lock) = false;
// Days or counts changed since the file was last written.
bool unsaved GUARDED_BY(history_lock) = false;
// The file could not be read at start: kept aside before it is replaced.
bool keep_aside_first GUARDED_BY(history_lock) = false;
constexpr auto kWriteEvery = std::chrono::minutes(1);

constexpr time_t kSecondsPerDay = 24 * 60 * 60;

std::int32_t utc_day(system_clock::time_point t) {
  time_t s = system_clock::to_time_t(t);
  return static_cast<std::int32_t>((s >= 0 ? s : s - kSecondsPerDay + 1) / kSecondsPerDay);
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

// Days older than 90 days before `today` go, whatever their number.
void keep_last_days(forwarding_history& h, std::int32_t today) {
  auto first_kept = std::find_if(h.days.begin(), h.days.end(),
                                 [&](const day_total& d) { return d.day > today - kDaysKept; });
  h.days.erase(h.days.begin(), first_kept);
}

// Adds to the day's record, made in date order where it belongs (the clock
// may have moved back).
void add_to_day(forwarding_history& h, std::int32_t day, std::uint64_t in, std::uint64_t out) {
  if (h.days.capacity() < static_cast<size_t>(kDaysKept)) h.days.reserve(kDaysKept + 1);
  auto at = std::lower_bound(h.days.begin(), h.days.end(), day,
                             [](const day_total& d, std::int32_t v) { return d.day < v; });
  if (at == h.days.end() || at->day != day) at = h.days.insert(at, {day, 0, 0});
  at->in += in;
  at->out += out;
}

std::string history_document() REQUIRES(history_lock) {
  nlohmann::ordered_json days = nlohmann::ordered_json::object();
  nlohmann::ordered_json counted = nlohmann::ordered_json::object();
  for (const auto& [port, h] : histories) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const day_total& d : h.days) list.push_back({day_text(d.day), d.in, d.out});
    days[port] = std::move(list);
    if (h.counted_known) counted[port] = {h.counted_in, h.counted_out};
  }
  nlohmann::ordered_json doc;
  doc["version"] = 2;
  doc["days"] = std::move(days);
  doc["counted"] = std::move(counted);
  return doc.dump(1, ' ', true);
}

// Writes the document, keeping an unreadable file aside first; a failure is
// a console line.
void write_history_file(const std::string& document) {
  bool keep_first;
  {
    mutex_lock lock(history_lock);
    keep_first = keep_aside_first;
  }
  if (keep_first) {
    kept_aside kept = keep_file_aside(HISTORY_FILE, kKeptAsideCopies);
    if (!kept.failure.empty()) {
      print_line("保存流量历史失败: " + kept.failure);
      return;
    }
    if (!kept.name.empty()) print_line("无法加载的流量历史已保留为 " + kept.name);
    for (const std::string& name : kept.removed)
      print_line("已删除较早的无法加载的流量历史: " + name);
    mutex_lock lock(history_lock);
    keep_aside_first = false;
  }
  file_replace written = replace_file_atomically(HISTORY_FILE, document);
  if (!written.failure.empty()) print_line("保存流量历史失败: " + written.failure);
}

// Reads the file by config.json's rules; a file that cannot be read is
// named on the console and kept aside before it is replaced.
void load_history_file() {
  file_read file = read_regular_file(HISTORY_FILE, kHistoryFileLimit);
  if (file.status == read_status::absent) return;
  std::optional<nlohmann::json> doc;
  std::string failure = file.failure;
  if (file.status == read_status::ok) {
    json_read read = parse_limited_json(file.text);
    if (read.document && read.document->is_object() && read.document->contains("days") &&
        (*read.document)["days"].is_object())
      doc = std::move(read.document);
    else
      failure = read.document ? "不是流量历史的格式" : read.failure;
  }
  if (!doc) {
    print_line("加载流量历史失败: " + failure);
    mutex_lock lock(history_lock);
    keep_aside_first = true;
    return;
  }
  std::int32_t today = utc_day(system_clock::now());
  mutex_lock lock(history_lock);
  for (const auto& [port, list] : (*doc)["days"].items()) {
    if (!list.is_array()) continue;
    forwarding_history& h = histories[port];
    for (const auto& d : list)
      if (d.is_array() && d.size() == 3 && d[0].is_string() && d[1].is_number_unsigned() &&
          d[2].is_number_unsigned())
        if (std::optional<std::int32_t> day = day_of_text(d[0].get<std::string>()))
          add_to_day(h, *day, d[1].get<std::uint64_t>(), d[2].get<std::uint64_t>());
    keep_last_days(h, today);
  }
  if (doc->contains("counted") && (*doc)["counted"].is_object())
    for (const auto& [port, pair] : (*doc)["counted"].items())
      if (pair.is_array() && pair.size() == 2 && pair[0].is_number_unsigned() &&
          pair[1].is_number_unsigned()) {
        forwarding_history& h = histories[port];
        h.counted_known = true;
        h.counted_in = pair[0].get<std::uint64_t>();
        h.counted_out = pair[1].get<std::uint64_t>();
      }
}

using totals_list = std::vector<std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>>>;

totals_list current_totals() REQUIRES(table_lock) {
  totals_list totals;
  const forwarding_table& table = running_socats;
  for (const auto& [port, info] : table)
    totals.push_back({port, {info.traffic_in_total, info.traffic_out_total}});
  return totals;
}

// Adds the totals' growth to the days and rates; the document to write
// when it is time to write one (empty otherwise).  `trim`: forwardings not
// in `totals` leave the history (only while config.json reads whole).
std::string apply_sample(const totals_list& totals, sample_time at, bool trim, bool force_write) {
  std::int32_t day = utc_day(at.wall);
  double wall_seconds = std::chrono::duration<double>(at.wall.time_since_epoch()).count();
  mutex_lock lock(history_lock);
  std::map<std::string, forwarding_history> kept;
  for (const auto& [port, t] : totals) {
    forwarding_history& h = histories[port];
    auto [in, out] = t;
    std::uint64_t din = 0, dout = 0;
    if (h.counted_known) {
      // A drop (older totals put back by a reload) is no growth: counting
      // goes on from the lower figure.
      din = in >= h.counted_in ? in - h.counted_in : 0;
      dout = out >= h.counted_out ? out - h.counted_out : 0;
    }
    if (h.last_at) {
      double seconds = std::chrono::duration<double>(at.steady - *h.last_at).count();
      push_minute(h, seconds > 0 ? static_cast<float>((din + dout) / seconds) : 0.0f,
                  wall_seconds);
    }
    if (din || dout) {
      add_to_day(h, day, din, dout);
      unsaved = true;
    }
    if (!h.counted_known || h.counted_in != in || h.counted_out != out) unsaved = true;
    h.counted_known = true;
    h.counted_in = in;
    h.counted_out = out;
    h.last_at = at.steady;
    keep_last_days(h, day);
    kept[port] = std::move(h);
  }
  if (trim) {
    histories.swap(kept);
  } else {
    for (auto& [port, h] : kept) histories[port] = std::move(h);
  }
  if (!trim) return {};  // config.json was not read whole: the file stays
  if (!force_write && written_once && at.steady - last_written < kWriteEvery - std::chrono::seconds(1))
    return {};
  if (force_write && !unsaved) return {};
  written_once = true;
  last_written = at.steady;
  unsaved = false;
  return history_document();
}

}  // namespace

void sample_traffic_history(sample_time at) {
  totals_list totals;
  bool loaded;
  {
    table_guard lock;
    try {
      // A reading that grew no total saves nothing: a sample alone never
      // writes config.json (nor makes one where none was).
      if (update_traffic_totals(nullptr, nullptr)) save_traffic_totals();
    } catch (const std::exception&) {
      // A relay whose counters may not be read: the stored totals serve.
    }
    totals = current_totals();
    loaded = !last_load_failure();
  }
  std::string document = apply_sample(totals, at, loaded, false);
  if (!document.empty()) write_history_file(document);
}

void finish_traffic_history(sample_time at) {
  read_all_traffic_before_ending();
  bool loaded = !last_load_failure();
  std::string document = apply_sample(current_totals(), at, loaded, true);
  if (!document.empty()) write_history_file(document);
}

void note_forwarding_created(const std::string& local_port) {
  mutex_lock lock(history_lock);
  forwarding_history fresh;
  fresh.counted_known = true;  // from zero: every byte it moves is its growth
  histories[local_port] = std::move(fresh);
  unsaved = true;
}

void note_forwarding_moved(const std::string& from, const std::string& to) {
  if (from == to) return;
  mutex_lock lock(history_lock);
  auto it = histories.find(from);
  if (it == histories.end()) return;
  forwarding_history moved = std::move(it->second);
  histories.erase(it);
  histories[to] = std::move(moved);
  unsaved = true;
}

void load_traffic_history() {
  for (const std::string& name : remove_stale_replacements(HISTORY_FILE))
    print_line("已删除残留的临时文件: " + name);
  load_history_file();
}

void start_traffic_history() {
  load_traffic_history();
  std::thread([] {
    auto next = steady_clock::now();
    for (;;) {
      sample_traffic_history(sample_time::now());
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
