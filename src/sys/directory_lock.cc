#include "sys/directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "sys/process_table.h"

namespace portfwd {
namespace {

std::string holder_text(const std::optional<pid_t>& pid) {
  return pid ? " (PID " + std::to_string(*pid) + ")" : "";
}

// Locks an open descriptor; a failure text, or empty.
std::string try_flock(int fd, const std::string& what, directory_lock& result) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
  int err = errno;
  if (err == EWOULDBLOCK) {
    result.taken = true;
    std::optional<pid_t> pid = flock_holder(what);
    if (pid) result.holder = *pid;
    return what + " 已被另一个 portfwd 锁定" + holder_text(pid);
  }
  return "无法锁定 " + what + ": " + std::strerror(err);
}

}  // namespace

directory_lock lock_directory(const std::string& directory, const std::string& legacy_file) {
  directory_lock result;
  int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    result.failure = "无法打开工作目录 " + directory + ": " + std::strerror(errno);
    return result;
  }
  result.failure = try_flock(dir, directory, result);
  if (!result.failure.empty()) {
    ::close(dir);
    return result;
  }
  // The older versions' lock file: locked too, so an older instance running
  // here is seen, when it can be (a read-only directory, or a directory in
  // its place, simply has none).
  std::string file = directory + "/" + legacy_file;
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd >= 0) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      std::string failure = try_flock(fd, file, result);
      if (result.taken) {
        ::close(fd);
        ::close(dir);
        result.failure = failure;
        return result;
      }
      std::string pid = std::to_string(::getpid()) + "\n";
      if (::ftruncate(fd, 0) == 0 && ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
        // A courtesy for older versions' messages; the lock holds.
      }
    } else {
      ::close(fd);
    }
  }
  result.held = true;  // the descriptors stay open: the lock lasts as long as the process
  result.failure.clear();
  return result;
}

std::optional<pid_t> flock_holder(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  std::string text;
  if (!read_text_file(proc_root() + "/locks", text)) return std::nullopt;
  // "1: FLOCK  ADVISORY  WRITE 1234 08:01:56789 0 EOF"; blocked waiters
  // ("1: -> FLOCK ...") hold nothing.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string index, type, mode, access, pid_text, device;
    if (!(f >> index >> type) || type != "FLOCK") continue;
    if (!(f >> mode >> access >> pid_text >> device)) continue;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(device.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
    if (inode != st.st_ino || major != ::major(st.st_dev) || minor != ::minor(st.st_dev)) continue;
    pid_t pid = static_cast<pid_t>(std::atol(pid_text.c_str()));
    if (pid > 0) return pid;
  }
  return std::nullopt;
}

bool instance_lock_held(const std::string& directory, const std::string& legacy_file) {
  return flock_holder(directory).has_value() ||
         flock_holder(directory + "/" + legacy_file).has_value();
}

}  // namespace portfwd
