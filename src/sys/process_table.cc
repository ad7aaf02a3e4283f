/*
 * Reads processes from a /proc-like tree: the list of process ids, each process's argument vector,
 * environment, I/O counters, stat fields and children, and this process's descriptor count. Paths
 * are built from the root root_storage returns, so set_proc_root moves every reader at once; that
 * root pointer is the shared state, swapped atomically. Listings come out sorted by pid, which
 * lets scan_new_processes find new processes with one merge walk.
 */
#include "sys/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>

#include "sys/never_destroyed.h"

namespace portfwd {
namespace {

// The root in place.  Every root ever set stays alive (tests set a few), so
// a reader holding the reference while a test sets another reads a whole
// string.
std::atomic<const std::string*> root_in_place{nullptr};

const std::string& root_storage() {
  // Acquire pairs with the release store in set_proc_root, so the string's contents are seen fully
  // built.
  const std::string* root = root_in_place.load(std::memory_order_acquire);
  if (root) return *root;
  static const std::string& real = never_destroyed<std::string>("/proc");
  return real;
}

// Reads a whole small file.  Returns false with errno set when it cannot.
bool read_small_file(const std::string& path, std::string& out) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, and callers read errno after a false return to tell a vanished
      // process (ENOENT, ESRCH) from other failures.
      int saved = errno;
      ::close(fd);
      errno = saved;
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

bool parse_pid(const char* name, pid_t& pid) {
  const char* end = name + std::strlen(name);
  if (name == end) return false;
  // Names such as ".", ".." or "self" fail here, since from_chars must consume every character and
  // give a positive number.
  auto [p, ec] = std::from_chars(name, end, pid);
  return ec == std::errc() && p == end && pid > 0;
}

std::vector<std::string> split_nul(const std::string& raw) {
  std::vector<std::string> argv;
  size_t start = 0;
  // A trailing NUL adds no empty element because the loop ends once start reaches the size:
  // "ls\0-l\0" gives {"ls", "-l"}; an empty element comes only from two adjacent NULs.
  while (start < raw.size()) {
    size_t nul = raw.find('\0', start);
    if (nul == std::string::npos) nul = raw.size();
    argv.emplace_back(raw, start, nul - start);
    start = nul + 1;
  }
  return argv;
}

process_entry make_entry(pid_t pid, const std::string& raw) {
  process_entry entry{pid, split_nul(raw), raw};
  // Dropping the final NUL first keeps the joined text from ending in a space: "ls\0-l\0" becomes
  // "ls -l".
  if (!entry.command_line.empty() && entry.command_line.back() == '\0')
    entry.command_line.pop_back();
  for (char& c : entry.command_line)
    if (c == '\0') c = ' ';
  return entry;
}

std::string pid_dir(pid_t pid) { return root_storage() + "/" + std::to_string(pid); }

std::uint64_t field_value(const std::string& text, const char* key) {
  size_t at = 0;
  size_t key_len = std::strlen(key);
  while ((at = text.find(key, at)) != std::string::npos) {
    // A match counts only at the start of a line, so the key is never taken from inside another
    // line; when no line starts with it the result is 0.
    if (at == 0 || text[at - 1] == '\n') {
      size_t pos = at + key_len;
      while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
      std::uint64_t value = 0;
      std::from_chars(text.data() + pos, text.data() + text.size(), value);
      return value;
    }
    at += key_len;
  }
  return 0;
}

}  // namespace

bool read_text_file(const std::string& path, std::string& out) {
  return read_small_file(path, out);
}

void set_proc_root(std::string root) {
  // A string pushed onto a deque keeps its address when later roots are added, so a pointer
  // published earlier stays valid; the mutex orders concurrent setters.
  static std::mutex& setting = never_destroyed<std::mutex>();
  static std::deque<std::string>& every_root = never_destroyed<std::deque<std::string>>();
  std::lock_guard<std::mutex> hold(setting);
  every_root.push_back(std::move(root));
  root_in_place.store(&every_root.back(), std::memory_order_release);
}

const std::string& proc_root() { return root_storage(); }

bool process_exists(pid_t pid) { return ::access(pid_dir(pid).c_str(), F_OK) == 0; }

std::vector<std::string> read_process_argv(pid_t pid) {
  std::string raw;
  if (!read_small_file(pid_dir(pid) + "/cmdline", raw)) return {};
  return split_nul(raw);
}

std::vector<std::string> read_process_environ(pid_t pid) {
  std::string raw;
  if (!read_small_file(pid_dir(pid) + "/environ", raw)) return {};
  return split_nul(raw);
}

namespace {

// The process ids /proc lists now, ascending.
std::vector<pid_t> list_pids() {
  std::vector<pid_t> pids;
  DIR* dir = ::opendir(root_storage().c_str());
  if (dir == nullptr) return pids;
  while (dirent* ent = ::readdir(dir)) {
    pid_t pid;
    if (parse_pid(ent->d_name, pid)) pids.push_back(pid);
  }
  ::closedir(dir);
  // readdir gives no order; scan_new_processes's merge walk needs ascending ids.
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::vector<process_entry> read_entries(const std::vector<pid_t>& pids) {
  std::vector<process_entry> entries;
  entries.reserve(pids.size());
  std::string raw;
  std::string path = root_storage() + "/";
  const size_t base = path.size();
  for (pid_t pid : pids) {
    path.resize(base);
    path += std::to_string(pid);
    path += "/cmdline";
    if (!read_small_file(path, raw)) {
      if (errno == ENOENT || errno == ESRCH) continue;  // vanished
      // Any other failure, such as a denied read, keeps the process with an empty argument vector
      // and command line.
      raw.clear();
    }
    entries.push_back(make_entry(pid, raw));
  }
  return entries;
}

}  // namespace

std::vector<process_entry> scan_processes() { return read_entries(list_pids()); }

std::vector<process_entry> scan_new_processes(const std::vector<process_entry>& earlier) {
  std::vector<pid_t> fresh;
  auto seen = earlier.begin();
  for (pid_t pid : list_pids()) {
    while (seen != earlier.end() && seen->pid < pid) ++seen;
    if (seen == earlier.end() || seen->pid != pid) fresh.push_back(pid);
  }
  return read_entries(fresh);
}

std::optional<io_counters> read_io_counters(pid_t pid) {
  std::string text;
  if (!read_small_file(pid_dir(pid) + "/io", text)) {
    if (errno == ENOENT || errno == ESRCH) return std::nullopt;
    // Other errors, such as EACCES for another user's process, are thrown instead of reported as
    // absent.
    throw std::system_error(errno, std::generic_category(),
                            "读取进程 " + std::to_string(pid) + " 的 I/O 计数失败");
  }
  // A process that ended between open and read gives an empty file.
  if (text.empty()) return std::nullopt;
  return io_counters{field_value(text, "rchar:"), field_value(text, "wchar:")};
}

std::optional<process_stat> read_process_stat(pid_t pid) {
  std::string text;
  if (!read_small_file(pid_dir(pid) + "/stat", text)) return std::nullopt;
  // "pid (comm) state ppid ...": the name may hold spaces and parentheses,
  // so fields are counted from the last ')'.
  size_t close_paren = text.rfind(')');
  // At least ") S " must follow the name: close_paren + 2 is the state letter, and the fields
  // after it are separated by spaces.
  if (close_paren == std::string::npos || close_paren + 4 > text.size()) return std::nullopt;
  const char* p = text.data() + close_paren + 2;  // the state
  const char* end = text.data() + text.size();
  process_stat st;
  // Field 3 is the state; ppid is field 4 and starttime field 22.
  for (int field = 3; field <= 22 && p < end; ++field) {
    while (p < end && *p == ' ') ++p;
    const char* start = p;
    while (p < end && *p != ' ') ++p;
    // Each pass reads one space-separated field; the loop ends after starttime, so later fields
    // are never scanned.
    if (field == 3 && p > start) st.state = *start;
    if (field == 4) std::from_chars(start, p, st.parent);
    if (field == 22) std::from_chars(start, p, st.start_ticks);
  }
  return st;
}

std::vector<pid_t> read_child_pids(pid_t pid) {
  std::vector<pid_t> children;
  std::string text;
  std::string dir = pid_dir(pid);
  // The children file lists child ids separated by spaces; parsing stops at the first text that is
  // no number, such as a trailing newline.
  if (read_small_file(dir + "/task/" + std::to_string(pid) + "/children", text)) {
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
      while (p < end && *p == ' ') ++p;
      pid_t child;
      auto [next, ec] = std::from_chars(p, end, child);
      if (ec != std::errc()) break;
      children.push_back(child);
      p = next;
    }
    return children;
  }
  // A missing process directory means the process has gone, so the slower scan below is skipped.
  if (::access(dir.c_str(), F_OK) != 0) return children;
  // Kernels without the children file: find the children by their parent id.
  DIR* d = ::opendir(root_storage().c_str());
  if (d == nullptr) return children;
  while (dirent* ent = ::readdir(d)) {
    pid_t candidate;
    if (!parse_pid(ent->d_name, candidate)) continue;
    if (!read_small_file(pid_dir(candidate) + "/stat", text)) continue;
    size_t close_paren = text.rfind(')');
    if (close_paren == std::string::npos || close_paren + 4 > text.size()) continue;
    pid_t parent = 0;
    // close_paren + 4 steps over ") ", the one-letter state and its space to the parent id: for
    // "42 (sh) S 7 ..." this reads 7.
    std::from_chars(text.data() + close_paren + 4, text.data() + text.size(), parent);
    if (parent == pid) children.push_back(candidate);
  }
  ::closedir(d);
  std::sort(children.begin(), children.end());
  return children;
}

long clock_ticks_per_second() {
  // Falls back to 100 when sysconf reports no value.
  static const long ticks = ::sysconf(_SC_CLK_TCK) > 0 ? ::sysconf(_SC_CLK_TCK) : 100;
  return ticks;
}

size_t count_open_descriptors() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  // opendir holds a descriptor of its own while listing, and that descriptor appears in the list,
  // so one is taken off.
  return n > 0 ? n - 1 : 0;  // the directory's own descriptor
}

std::string join_command_line(const std::vector<std::string>& argv) {
  std::string joined;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) joined += ' ';
    joined += argv[i];
  }
  return joined;
}

}  // namespace portfwd
