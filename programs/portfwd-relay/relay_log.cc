/*
 * Prints console lines behind a shared prefix and throttles them per kind. Under one lock,
 * log_event keeps the time each kind last printed and how many lines were held back since, then
 * hands the line to log_now.
 */
#include "relay_log.h"

#include <chrono>
#include <map>
#include <mutex>

#include "sys/console.h"

namespace portfwd::relay_program {
namespace {

using clock = std::chrono::steady_clock;

struct kind_state {
  clock::time_point last{};
  unsigned held_back = 0;
};

std::string& prefix() {
  static std::string* p = new std::string("portfwd-relay: ");
  return *p;
}

std::mutex& log_lock() {
  static auto* m = new std::mutex();
  return *m;
}

std::map<std::string, kind_state, std::less<>>& kinds() {
  static auto* k = new std::map<std::string, kind_state, std::less<>>();
  return *k;
}

}  // namespace

void set_log_prefix(std::string p) { prefix() = std::move(p); }

void log_now(const std::string& text) { print_error_line(prefix() + text); }

void log_event(std::string_view kind, const std::string& text) {
  auto now = clock::now();
  std::lock_guard<std::mutex> l(log_lock());
  auto it = kinds().find(kind);
  if (it == kinds().end()) it = kinds().emplace(std::string(kind), kind_state{}).first;
  kind_state& k = it->second;
  // The window runs from the last printed line: events at 0, 0.3, 0.6 and 1.2 s print the first
  // and the last, and the last notes 2 held back.
  if (k.last != clock::time_point{} && now - k.last < std::chrono::seconds(1)) {
    ++k.held_back;
    return;
  }
  std::string line = text;
  if (k.held_back) line += "（另有 " + std::to_string(k.held_back) + " 次同类事件未显示）";
  k.held_back = 0;
  k.last = now;
  log_now(line);
}

}  // namespace portfwd::relay_program
