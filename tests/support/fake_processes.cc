/*
 * Stands in for the process runner and /proc while a fake_processes object lives. The constructor
 * builds a scratch /proc, points the process table at it and installs kFakeRunner, whose static
 * members reach the live object through the atomic pointer active. Each runner call takes the
 * object's lock and then reads or changes processes_. start writes a /proc entry for each new pid;
 * end_locked removes that entry, writes the process's eventfd and records the status. The
 * test-facing members take the same lock, and the destructor undoes the three installations in
 * reverse order.
 */
#include "support/fake_processes.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <stdexcept>

#include "relay/relay_rule.h"
#include "sys/child_process.h"
#include "sys/process_table.h"

namespace portfwd::support {
namespace {

// The one object whose table the runner uses; it is null outside that object's life, so a runner
// call then throws from table().
std::atomic<fake_processes*> active{nullptr};

fake_processes& table() {
  fake_processes* t = active.load();
  if (!t) throw std::logic_error("no pretend process table in place");
  return *t;
}

// Everything after the last slash, or the whole path when there is none: "/usr/bin/nc" gives "nc".
std::string base_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Written whole under a temporary name, then renamed: a reader never sees
// half a file.
void put_file(const std::string& path, const std::string& text) {
  // The ".new" name sits beside the target, so the rename stays within one directory and replaces
  // the file in a single step.
  std::string temporary = path + ".new";
  write_file(temporary, text);
  std::filesystem::rename(temporary, path);
}

}  // namespace

// The process runner's members, on the table in place.
struct fake_runner {
  // Returns an empty handle for an unknown or ended pid. Otherwise the handle gets a duplicate of
  // the eventfd, kept apart from the table's own descriptor, which only the destructor closes.
  static process_handle handle_of(fake_processes& t, pid_t pid) {
    // Under the table's lock.
    auto it = t.processes_.find(pid);
    if (it == t.processes_.end() || !it->second.running) return {};
    return process_handle(pid, ::dup(it->second.ended_fd));
  }
  // The output mode is ignored and the recorded parent is this test process. The handle is taken
  // before any immediate ending, so it is valid even for a process that ends at once, and its
  // descriptor is then already readable.
  static process_handle spawn_child(const std::vector<std::string>& argv, output_mode,
                                    const std::vector<std::string>& environment) {
    fake_processes& t = table();
    std::lock_guard<std::mutex> hold(t.lock_);
    pid_t pid = t.start(argv, environment, ::getpid());
    process_handle handle = handle_of(t, pid);
    std::string command_line = join_command_line(argv);
    // A probe named nc ends at once with status 0. Any other program ends with status 1 when
    // mentions_port finds a refused port in its command line.
    if (base_name(argv.at(0)) == "nc") {
      t.end_locked(pid, 0);
    } else {
      // end_locked ignores a pid that has already ended, so a command line matching two refused
      // ports still ends once, with status 1.
      for (const std::string& port : t.refused_ports_)
        if (mentions_port(command_line, port)) t.end_locked(pid, 1);
    }
    return handle;
  }
  static void hand_to_reaper(process_handle) {}
  static process_handle open_process(pid_t pid) {
    fake_processes& t = table();
    std::lock_guard<std::mutex> hold(t.lock_);
    return handle_of(t, pid);
  }
  // Signal 0 only probes: it answers sent for a live process and gone otherwise, and is not
  // recorded. Every other signal is recorded, even one that leaves the process running.
  static signal_result send_signal(const process_handle& h, int signo) {
    if (!h.valid()) return signal_result::gone;
    fake_processes& t = table();
    std::lock_guard<std::mutex> hold(t.lock_);
    auto it = t.processes_.find(h.pid());
    if (it == t.processes_.end() || !it->second.running) return signal_result::gone;
    if (signo == 0) return signal_result::sent;
    t.signals_.push_back({h.pid(), signo});
    // SIGKILL always ends the process, SIGTERM only when it is not stubborn. The status is 128
    // plus the signal, so SIGKILL (9) gives 137, the default status of end().
    if (signo == SIGKILL || (signo == SIGTERM && !it->second.stubborn))
      t.end_locked(h.pid(), 128 + signo);
    return signal_result::sent;
  }
  static bool ended(const process_handle& h) {
    if (!h.valid()) return true;
    fake_processes& t = table();
    std::lock_guard<std::mutex> hold(t.lock_);
    auto it = t.processes_.find(h.pid());
    return it == t.processes_.end() || !it->second.running;
  }
  // Pretend processes end only when told: a wait answers at once.
  static bool wait_for_exit(const process_handle& h, int) { return ended(h); }
  // The deadline is ignored: each result says whether that handle's process has already ended, in
  // the order of handles.
  static std::vector<bool> wait_for_exits(const std::vector<const process_handle*>& handles,
                                          std::chrono::steady_clock::time_point) {
    std::vector<bool> result;
    for (const process_handle* h : handles) result.push_back(ended(*h));
    return result;
  }
  static void reap_if_child(const process_handle&) {}
  // Gives the status only once the process has ended; a running or unknown pid gives nullopt. The
  // entry is never removed, so asking again returns the same status.
  static std::optional<int> reap_exit_status(const process_handle& h) {
    if (!h.valid()) return std::nullopt;
    fake_processes& t = table();
    std::lock_guard<std::mutex> hold(t.lock_);
    auto it = t.processes_.find(h.pid());
    if (it == t.processes_.end() || it->second.running) return std::nullopt;
    return it->second.status;
  }
};

namespace {
// Each function is listed in the slot of process_runner it fills, in the order the initializer
// takes them.
const process_runner kFakeRunner = {fake_runner::spawn_child,   fake_runner::hand_to_reaper,
                                    fake_runner::open_process,  fake_runner::send_signal,
                                    fake_runner::wait_for_exit, fake_runner::wait_for_exits,
                                    fake_runner::reap_if_child, fake_runner::reap_exit_status};
}  // namespace

fake_processes::fake_processes() {
  // Socket tables holding only their heading line, plus stat and locks, give code that reads /proc
  // something to parse before any process exists.
  std::filesystem::create_directories(proc_.file("net"));
  const char* heading =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n";
  for (const char* table : {"net/tcp", "net/tcp6", "net/udp", "net/udp6"})
    write_file(proc_.file(table), heading);
  write_file(proc_.file("stat"), "cpu  0 0 0 0 0 0 0 0 0 0\nbtime 1800000000\n");
  write_file(proc_.file("locks"), "");
  // The scratch /proc is complete before the process table points at it, and active is set before
  // the runner is installed, so the runner never runs without a table.
  set_proc_root(proc_.path());
  active = this;
  set_process_runner(&kFakeRunner);
}

fake_processes::~fake_processes() {
  set_process_runner(nullptr);
  active = nullptr;
  set_proc_root("/proc");
  // The eventfd of every process, ended or not, is closed only here; handles hold their own
  // duplicates.
  for (auto& [pid, p] : processes_) ::close(p.ended_fd);
}

// Pids come from next_pid_ in rising order and are never reused. The stubborn setting is copied at
// start, so start_stubborn changes only processes started later.
pid_t fake_processes::start(const std::vector<std::string>& argv,
                            const std::vector<std::string>& environment, pid_t parent) {
  pid_t pid = next_pid_++;
  process& p = processes_[pid];
  p.argv = argv;
  p.environment = environment;
  p.parent = parent;
  p.stubborn = stubborn_;
  // Non-blocking and close-on-exec; it becomes readable for poll once end_locked adds 1 to its
  // counter.
  p.ended_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  write_entry(pid, p);
  return pid;
}

// Arguments and environment are written NUL-separated, as the kernel's files are. comm is the
// program's base name cut to 15 characters, with "?" standing in for an empty argv.
void fake_processes::write_entry(pid_t pid, const process& p) {
  std::string dir = proc_.file(std::to_string(pid));
  std::filesystem::create_directories(dir + "/fd");
  std::string raw, env;
  for (const auto& a : p.argv) raw += a + '\0';
  for (const auto& e : p.environment) env += e + '\0';
  std::string comm = base_name(p.argv.empty() ? "?" : p.argv[0]).substr(0, 15);
  put_file(dir + "/environ", env);
  put_file(dir + "/comm", comm + "\n");
  put_file(dir + "/io", "rchar: 0\nwchar: 0\nsyscr: 0\nsyscw: 0\n");
  // Only the pid, name, state S and parent come from the process; the other fields are fixed text.
  put_file(dir + "/stat", std::to_string(pid) + " (" + comm + ") S " + std::to_string(p.parent) +
                              " 0 0 0 -1 0 0 0 0 0 0 0 0 0 0 20 0 1 0 " +
                              std::to_string(100 + pid % 1000) + " 0 0\n");
  put_file(dir + "/cmdline", raw);  // last: a listing takes the process from here on
}

// Does nothing for an unknown or already ended pid, so the first status stands. Removing the pid's
// directory hides it from listings, while its entry in processes_ stays for reap_exit_status,
// argv_of and started.
void fake_processes::end_locked(pid_t pid, int status) {
  auto it = processes_.find(pid);
  if (it == processes_.end() || !it->second.running) return;
  it->second.running = false;
  it->second.status = status;
  std::uint64_t one = 1;
  (void)!::write(it->second.ended_fd, &one, sizeof one);
  std::filesystem::remove_all(proc_.file(std::to_string(pid)));  // ended and reaped
}

void fake_processes::refuse_port(const std::string& port) {
  std::lock_guard<std::mutex> hold(lock_);
  refused_ports_.insert(port);
}

void fake_processes::start_stubborn(bool stubborn) {
  std::lock_guard<std::mutex> hold(lock_);
  stubborn_ = stubborn;
}

pid_t fake_processes::add_running(const std::vector<std::string>& argv,
                                  const std::vector<std::string>& environment, pid_t parent) {
  std::lock_guard<std::mutex> hold(lock_);
  return start(argv, environment, parent);
}

void fake_processes::end(pid_t pid, int status) {
  std::lock_guard<std::mutex> hold(lock_);
  end_locked(pid, status);
}

// Replaces the whole io file with the two counts and zero system-call counts, written through
// put_file like every entry file.
void fake_processes::set_io(pid_t pid, std::uint64_t read_chars, std::uint64_t written_chars) {
  std::lock_guard<std::mutex> hold(lock_);
  put_file(proc_.file(std::to_string(pid) + "/io"),
           "rchar: " + std::to_string(read_chars) + "\nwchar: " + std::to_string(written_chars) +
               "\nsyscr: 0\nsyscw: 0\n");
}

// Only running processes count. Each is judged by entry_matches_relay from its pid, its argv and
// the joined command line.
std::vector<pid_t> fake_processes::relays_of(const std::string& port) const {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<pid_t> pids;
  for (const auto& [pid, p] : processes_)
    if (p.running && entry_matches_relay({pid, p.argv, join_command_line(p.argv)}, port))
      pids.push_back(pid);
  return pids;
}

// An unknown pid gives an empty vector; an ended one still gives its arguments.
std::vector<std::string> fake_processes::argv_of(pid_t pid) const {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = processes_.find(pid);
  return it == processes_.end() ? std::vector<std::string>{} : it->second.argv;
}

std::vector<std::string> fake_processes::environment_of(pid_t pid) const {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = processes_.find(pid);
  return it == processes_.end() ? std::vector<std::string>{} : it->second.environment;
}

std::vector<std::pair<pid_t, int>> fake_processes::signals() const {
  std::lock_guard<std::mutex> hold(lock_);
  return signals_;
}

// Counts every process ever started or added whose first argument has `program` as its base name,
// ended ones included. nc probes therefore still count after they end at once.
size_t fake_processes::started(const std::string& program) const {
  std::lock_guard<std::mutex> hold(lock_);
  size_t n = 0;
  for (const auto& [pid, p] : processes_) n += !p.argv.empty() && base_name(p.argv[0]) == program;
  return n;
}

}  // namespace portfwd::support
