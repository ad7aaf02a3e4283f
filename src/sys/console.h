// Console: the program's own messages, one line each on standard output,
// written whole even when threads print at once, and flushed at once so they
// appear in order with the output of the relays that share the stream.
#pragma once

#include <string>
#include <string_view>

namespace portfwd {

void print_line(std::string_view line);
void print_error_line(std::string_view line);

// One line from standard input, without its newline.  When standard input is
// a terminal, `prompt` goes to standard error first and the typing is not
// echoed.  False at end of input.
bool read_secret_line(std::string_view prompt, std::string& line);

}  // namespace portfwd
