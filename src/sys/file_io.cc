#include "sys/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace portfwd {
namespace {

std::string failure_text(const std::string& what, int err) {
  return what + ": " + std::strerror(err);
}

bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string replacement_target(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr) return resolved;
  // A dangling link: write where it points.
  char target[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
  if (n <= 0) return path;
  target[n] = '\0';
  if (target[0] == '/') return target;
  return directory_of(path) + "/" + target;
}

std::vector<std::string> remove_stale_replacements(const std::string& path) {
  std::vector<std::string> removed;
  const std::string target = replacement_target(path);
  const std::string dir = directory_of(target);
  std::string prefix = ".";
  prefix += base_name_of(target);
  prefix += '.';
  for (const std::string& name : directory_entries(dir)) {
    if (name.compare(0, prefix.size(), prefix) != 0 || name.size() < prefix.size() + 4 ||
        name.compare(name.size() - 4, 4, ".tmp") != 0)
      continue;
    // .{name}.{pid}.{n}.tmp: a running writer's file stays.
    pid_t writer = static_cast<pid_t>(std::atoll(name.c_str() + prefix.size()));
    if (writer > 0 && writer != ::getpid() && ::kill(writer, 0) == 0) continue;
    if (writer > 0 && writer != ::getpid() && errno == EPERM) continue;
    if (::unlink((dir + "/" + name).c_str()) == 0) removed.push_back(name);
  }
  return removed;
}

std::string append_line_rotating(const std::string& path, const std::string& line, size_t rotate_at,
                                 int keep) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) >= rotate_at) {
    for (int n = keep - 1; n >= 1; --n)
      ::rename((path + "." + std::to_string(n)).c_str(),
               (path + "." + std::to_string(n + 1)).c_str());
    ::rename(path.c_str(), (path + ".1").c_str());
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return failure_text(path, errno);
  std::string data = line + "\n";
  bool ok = write_all(fd, data);
  int err = errno;
  ::close(fd);
  return ok ? std::string() : failure_text(path, err);
}

std::vector<std::string> last_lines(const std::string& path, size_t max_lines, size_t max_bytes) {
  std::vector<std::string> lines;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return lines;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return lines;
  }
  off_t size = st.st_size;
  off_t start = size > static_cast<off_t>(max_bytes) ? size - static_cast<off_t>(max_bytes) : 0;
  std::string text(static_cast<size_t>(size - start), '\0');
  ssize_t n = ::pread(fd, text.data(), text.size(), start);
  ::close(fd);
  if (n <= 0) return lines;
  text.resize(static_cast<size_t>(n));
  // A cut first line is not a line.
  size_t begin = 0;
  if (start > 0) {
    size_t nl = text.find('\n');
    begin = nl == std::string::npos ? text.size() : nl + 1;
  }
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    if (end > begin) lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  if (lines.size() > max_lines)
    lines.erase(lines.begin(), lines.end() - static_cast<long>(max_lines));
  return lines;
}

std::vector<std::string> directory_entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  return names;
}

std::string current_directory() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_name_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

file_read read_regular_file(const std::string& path, size_t max_bytes) {
  file_read result;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) {
      result.status = read_status::absent;
      return result;
    }
    result.failure = failure_text(path, errno);
    return result;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    result.failure = failure_text(path, errno);
    ::close(fd);
    return result;
  }
  if (!S_ISREG(st.st_mode)) {
    result.failure = path + ": 不是普通文件";
    ::close(fd);
    return result;
  }
  if (static_cast<unsigned long long>(st.st_size) > max_bytes) {
    result.failure = path + ": 文件过大 (" + std::to_string(st.st_size) + " 字节，上限 " +
                     std::to_string(max_bytes) + ")";
    ::close(fd);
    return result;
  }
  std::string text;
  text.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      result.failure = failure_text(path, errno);
      ::close(fd);
      return result;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > max_bytes) {  // grew while being read
      result.failure = path + ": 文件过大";
      ::close(fd);
      return result;
    }
  }
  ::close(fd);
  result.status = read_status::ok;
  result.text = std::move(text);
  return result;
}

file_replace replace_file_atomically(const std::string& path, const std::string& content) {
  static std::atomic<unsigned> counter{0};
  file_replace result;
  const std::string target = replacement_target(path);
  const std::string dir = directory_of(target);
  const std::string temp = dir + "/." + base_name_of(target) + "." + std::to_string(::getpid()) +
                           "." + std::to_string(counter++) + ".tmp";
  mode_t mode = 0666;
  struct stat old;
  bool keep_mode = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    result.failure = failure_text(path, errno);
    return result;
  }
  auto fail = [&](int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    result.failure = failure_text(path, err);
    return result;
  };
  if (keep_mode && ::fchmod(fd, old.st_mode & 07777) != 0) return fail(errno);
  if (!write_all(fd, content)) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  if (::fstat(fd, &result.written) != 0) return fail(errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0 || ::fsync(dirfd) != 0) {
    // The new content is in place; only its durability across a power loss
    // is in doubt.
    int err = errno;
    if (dirfd >= 0) ::close(dirfd);
    result.directory_sync_failure = failure_text(dir, err);
    return result;
  }
  ::close(dirfd);
  return result;
}

}  // namespace portfwd
