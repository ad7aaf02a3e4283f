/*
 * Wraps POSIX calls for the program's file handling. It reads a bounded regular file, replaces one
 * through a synced temporary file and a rename, appends to a rotating log, reads log tails
 * backwards and moves unreadable files aside. The writers first resolve symbolic links through
 * replacement_target, so replacing, appending, rotating and setting aside all act on the link's
 * final file. Temporary names embed the writer's pid, which remove_stale_replacements uses to tell
 * a live writer's file from a leftover. Opens use O_NONBLOCK with an fstat check, so a FIFO or
 * device is refused rather than waited on.
 */
#include "sys/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "sys/clock.h"

namespace portfwd {
namespace {

std::string failure_text(const std::string& what, int err) {
  return what + ": " + std::strerror(err);
}

// Loops over short writes and EINTR; on any other error it returns false with errno left for the
// caller.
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
  // Not a link, or lstat failed: the path is used as given.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char resolved[PATH_MAX];
  // realpath follows the whole chain of links and fails when the final file is missing.
  if (::realpath(path.c_str(), resolved) != nullptr) return resolved;
  // A dangling link: write where it points.
  char target[PATH_MAX];
  // One byte is held back for the terminator, which readlink does not write.
  ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
  if (n <= 0) return path;
  target[n] = '\0';
  if (target[0] == '/') return target;
  // A relative link is taken from the link's own directory: /etc/app/c.json pointing to
  // conf/c.json gives /etc/app/conf/c.json.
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
    // Only names of the form .{base}.*.tmp pass; for config.json, ".config.json.4321.7.tmp"
    // matches the prefix ".config.json.".
    if (name.compare(0, prefix.size(), prefix) != 0 || name.size() < prefix.size() + 4 ||
        name.compare(name.size() - 4, 4, ".tmp") != 0)
      continue;
    // .{name}.{pid}.{n}.tmp: a running writer's file stays.
    pid_t writer = static_cast<pid_t>(std::atoll(name.c_str() + prefix.size()));
    // atoll stops at the next dot, giving 4321 in that example; signal 0 only probes, so a file
    // whose writer process exists is kept.
    if (writer > 0 && writer != ::getpid() && ::kill(writer, 0) == 0) continue;
    // EPERM means the process exists under another user, so its file is kept too; a pid of 0 or
    // this process's own pid falls through to removal.
    if (writer > 0 && writer != ::getpid() && errno == EPERM) continue;
    if (::unlink((dir + "/" + name).c_str()) == 0) removed.push_back(name);
  }
  return removed;
}

namespace {

// Opens an existing or new regular file for appending, never blocking (a
// FIFO or a device in its place is refused); -1 with `failure` set.
int open_regular_for_append(const std::string& path, std::string& failure) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                  0644);
  if (fd < 0) {
    failure = failure_text(path, errno);
    return -1;
  }
  struct stat st;
  // fstat on the open descriptor checks the file actually opened, not whatever the name points to
  // later.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    failure = path + ": 不是普通文件";
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string append_line_rotating(const std::string& path, const std::string& line, size_t rotate_at,
                                 int keep) {
  // Through a symbolic link, as replace_file_atomically writes: the target
  // is appended to and rotated.
  const std::string target = replacement_target(path);
  struct stat st;
  // With keep 3, .2 moves to .3 and .1 to .2, then the file itself to .1; the rename to .3
  // replaces what was there, and a rename whose source is missing just fails.
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<size_t>(st.st_size) >= rotate_at) {
    for (int n = keep - 1; n >= 1; --n)
      ::rename((target + "." + std::to_string(n)).c_str(),
               (target + "." + std::to_string(n + 1)).c_str());
    ::rename(target.c_str(), (target + ".1").c_str());
  }
  std::string failure;
  int fd = open_regular_for_append(target, failure);
  if (fd < 0) return failure;
  // A line cut short (a full disk, a hand edit) ends here, so this one
  // starts on a line of its own.
  std::string data;
  char last = '\n';
  // An empty file, or a read that fails, leaves last as a newline, so no extra newline is added.
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 &&
      last != '\n')
    data += '\n';
  data += line;
  data += '\n';
  bool ok = write_all(fd, data);
  // errno is saved before close can change it.
  int err = errno;
  ::close(fd);
  return ok ? std::string() : failure_text(path, err);
}

std::vector<std::string> last_whole_lines(const std::vector<std::string>& files, size_t max_lines,
                                          size_t max_bytes) {
  std::vector<std::string> lines;  // newest first
  size_t read_total = 0;
  for (const std::string& path : files) {
    // Checked for each file, so older files are opened only while more lines are still wanted.
    if (lines.size() >= max_lines) break;
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      continue;
    }
    // From the end backwards in blocks; `rest` is the file's text before
    // the lines taken so far, of which only the part after its last newline
    // is not yet known to be whole.
    constexpr size_t kBlock = 64 * 1024;
    off_t end = st.st_size;
    std::string rest;
    // The byte cap is checked before each block, so the total read can pass max_bytes by up to one
    // block.
    while (lines.size() < max_lines && end > 0 && read_total < max_bytes) {
      off_t begin = end > static_cast<off_t>(kBlock) ? end - static_cast<off_t>(kBlock) : 0;
      std::string block(static_cast<size_t>(end - begin), '\0');
      if (::pread(fd, block.data(), block.size(), begin) != static_cast<ssize_t>(block.size()))
        break;
      read_total += block.size();
      // Prepending keeps rest in file order; a line longer than a block builds up over several
      // passes until its newline shows.
      rest.insert(0, block);
      end = begin;
      // Each newline with text after it closes a whole line (the file's
      // last line counts without its newline).
      size_t nl;
      while (lines.size() < max_lines && (nl = rest.rfind('\n')) != std::string::npos) {
        // A newline at the very end gives nothing and empty lines are skipped: a file holding
        // "a\nb\n" yields "b" here, and "a" is left in rest.
        if (nl + 1 < rest.size()) lines.push_back(rest.substr(nl + 1));
        rest.resize(nl);
      }
    }
    // The text left over is a whole first line only once the start of the file was reached; a stop
    // on a limit drops it.
    if (end == 0 && !rest.empty() && lines.size() < max_lines) lines.push_back(rest);
    ::close(fd);
  }
  return lines;
}

kept_aside keep_file_aside(const std::string& path, size_t keep) {
  kept_aside result;
  const std::string target = replacement_target(path);
  struct stat st;
  // No file at the target gives an empty name and no failure.
  if (::lstat(target.c_str(), &st) != 0) return result;
  std::string stamp = utc_stamp();
  std::string kept = target + ".broken-" + stamp;
  // Copies made within the same second get -1, -2 and so on after the stamp.
  for (int n = 1; ::lstat(kept.c_str(), &st) == 0; ++n)
    kept = target + ".broken-" + stamp + "-" + std::to_string(n);
  if (::rename(target.c_str(), kept.c_str()) != 0) {
    result.failure = "无法保留无法加载的 " + base_name_of(target) + ": " + std::strerror(errno);
    return result;
  }
  result.name = base_name_of(kept);
  // The names carry a UTC stamp, so name order is age order.
  const std::string dir = directory_of(target);
  const std::string prefix = base_name_of(target) + ".broken-";
  std::vector<std::string> copies;
  for (const std::string& name : directory_entries(dir))
    if (name.compare(0, prefix.size(), prefix) == 0) copies.push_back(name);
  if (copies.size() > keep) {
    std::sort(copies.begin(), copies.end());
    // After sorting, the first size - keep names are the oldest; the copy just made counts toward
    // keep.
    for (size_t i = 0; i + keep < copies.size(); ++i)
      if (::unlink((dir + "/" + copies[i]).c_str()) == 0) result.removed.push_back(copies[i]);
  }
  return result;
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
  // "a/b/c" gives "a/b", "/x" gives "/", and "a/b/" gives "a/b" with an empty base name.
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
    // A missing file is reported as absent with no failure text, not as failed.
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
  // The size is checked before reading and again as data arrives, since the file can grow in
  // between.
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
  // The counter, together with the pid, keeps temporary names distinct across threads and calls,
  // so the O_EXCL open does not meet an earlier file of this process.
  static std::atomic<unsigned> counter{0};
  file_replace result;
  const std::string target = replacement_target(path);
  const std::string dir = directory_of(target);
  const std::string temp = dir + "/." + base_name_of(target) + "." + std::to_string(::getpid()) +
                           "." + std::to_string(counter++) + ".tmp";
  mode_t mode = 0666;
  struct stat old;
  // The old mode is taken first; a new file keeps 0666 less the umask.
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
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file
  // type bits.
  if (keep_mode && ::fchmod(fd, old.st_mode & 07777) != 0) return fail(errno);
  if (!write_all(fd, content)) return fail(errno);
  // The data is synced before the rename, so the target name does not come to point at unwritten
  // data.
  if (::fsync(fd) != 0) return fail(errno);
  // The identity recorded here is the temporary file's, which the rename carries over to the
  // target.
  if (::fstat(fd, &result.written) != 0) return fail(errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(errno);
  // The target is replaced in one step; on failure, fail removes the temporary file.
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0 || ::fsync(dirfd) != 0) {
    // The new content is in place; only its durability across a power loss
    // is in doubt.
    int err = errno;
    if (dirfd >= 0) ::close(dirfd);
    // failure stays empty: the caller sees success together with the sync warning.
    result.directory_sync_failure = failure_text(dir, err);
    return result;
  }
  ::close(dirfd);
  return result;
}

}  // namespace portfwd
