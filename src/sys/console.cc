#include "sys/console.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace portfwd {
namespace {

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
void print_error_line(std::string_view line) { write_line(2, line); }

}  // namespace portfwd
