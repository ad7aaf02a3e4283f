// Outgoing TCP connections made only to time them: every target is connected
// at once (non-blocking connects waited for together), and each connection is
// closed as soon as it is made.  Names are looked up (name_lookup.h), IPv4
// only, all at once, and each target connects as soon as its own name is
// known, so a slow name holds up no other target.  One deadline covers the
// lookups and the connects: a lookup still running then is abandoned (it
// finishes on its own) and its target fails.  Takes no lock.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace portfwd {

struct connect_target {
  std::string host;
  std::string port;
};

struct connect_result {
  // The time from connect() to the connection being made, when it was.
  std::optional<std::chrono::steady_clock::duration> elapsed;
  std::string error;  // why not, when it was not
};

std::vector<connect_result> connect_all(const std::vector<connect_target>& targets,
                                        std::chrono::milliseconds timeout);

}  // namespace portfwd
