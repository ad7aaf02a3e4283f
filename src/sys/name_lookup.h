// Looking up a host name's IPv4 address with the system's resolver, each in
// a thread of its own, within a deadline: a lookup still running then is
// abandoned (it finishes on its own, and what it finds is dropped), so one
// dead name server cannot stall the caller.  Takes no lock.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace portfwd {

struct pending_lookup;

// Starts the lookup of `host` (an IPv4 literal answers at once).
std::shared_ptr<pending_lookup> start_lookup(const std::string& host);

struct lookup_result {
  std::optional<in_addr> address;
  std::string error;  // "无法解析主机名: ..." or "解析主机名超时", when none
};

// The lookup's answer, waiting until the deadline at most.
lookup_result finish_lookup(pending_lookup& lookup, std::chrono::steady_clock::time_point deadline);

}  // namespace portfwd
