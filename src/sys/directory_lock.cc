#include "sys/directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace portfwd {

directory_lock lock_directory(const std::string& path) {
  directory_lock result;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    result.failure = path + ": " + std::strerror(errno);
    return result;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    char buf[32] = {};
    if (::pread(fd, buf, sizeof buf - 1, 0) > 0) result.holder = std::atoi(buf);
    ::close(fd);
    result.failure =
        err == EWOULDBLOCK ? path + " 已被另一个进程锁定" : path + ": " + std::strerror(err);
    return result;
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0 && ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    // The pid is a courtesy for a second start's message; the lock holds.
  }
  result.held = true;  // fd stays open: the lock lasts as long as the process
  return result;
}

}  // namespace portfwd
