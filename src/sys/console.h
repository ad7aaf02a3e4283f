// Console: the program's own messages, one line each on standard output,
// written whole even when threads print at once, and flushed at once so they
// appear in order with the output of the relays that share the stream.
#pragma once

#include <string_view>

namespace portfwd {

void print_line(std::string_view line);
void print_error_line(std::string_view line);

}  // namespace portfwd
