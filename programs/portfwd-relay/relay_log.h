// The relay's console: one line per event on standard error (inherited from
// portfwd, so it reaches the same console or journal), at most one line per
// second for each kind of event, so a dead backend under load cannot flood
// the journal.  Lines held back are counted and the count rides on the next
// line of that kind.  Safe to call from any of the relay's threads.
#pragma once

#include <string>
#include <string_view>

namespace portfwd::relay_program {

// Names the relay in every line: "portfwd-relay {port}: ".
void set_log_prefix(std::string prefix);

// Prints unless a line of the same kind went out less than a second ago.
void log_event(std::string_view kind, const std::string& text);

// Prints at once, whatever came before (startup failures).
void log_now(const std::string& text);

}  // namespace portfwd::relay_program
