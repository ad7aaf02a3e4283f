/*
 * Writes whole lines to standard output or standard error, and reads one line from standard input
 * a byte at a time, with terminal echo off while it is typed.
 */
#include "sys/console.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace portfwd {
namespace {

// Retries after a signal and keeps writing after a short write; any other error drops the rest of
// the line silently.
void write_line(int fd, std::string_view line) {
  std::string out(line);
  out += '\n';
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void print_line(std::string_view line) { write_line(1, line); }

bool read_secret_line(std::string_view prompt, std::string& line) {
  line.clear();
  // Only a terminal gets the prompt and has its echo changed, so piped input is read as it is.
  bool terminal = ::isatty(0) == 1;
  termios saved{};
  if (terminal) {
    if (::write(2, prompt.data(), prompt.size()) < 0) {
      // The prompt is a courtesy; reading goes on without it.
    }
    if (::tcgetattr(0, &saved) == 0) {
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      ::tcsetattr(0, TCSAFLUSH, &quiet);
    }
  }
  bool got = false;
  char c;
  for (;;) {
    // One byte at a time, so nothing after the newline is taken from the descriptor.
    ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got = true;
    if (c == '\n') break;
    line += c;
  }
  // Input ending in a carriage return and newline, such as "abc\r\n", yields "abc".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (terminal) {
    ::tcsetattr(0, TCSAFLUSH, &saved);
    if (::write(2, "\n", 1) < 0) {
    }
  }
  // True once any byte was read, so an empty line gives true with empty text, and end of input at
  // once gives false.
  return got;
}
void print_error_line(std::string_view line) { write_line(2, line); }

}  // namespace portfwd
