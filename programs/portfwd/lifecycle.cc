#include "lifecycle.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <thread>

#include "command_line.h"
#include "control/auth.h"
#include "control/dispatch.h"
#include "control/http_server.h"
#include "control/routes.h"
#include "monitor/system_stats.h"
#include "relay/instance_marker.h"
#include "service/cleanup.h"
#include "service/refresh.h"
#include "service/restore.h"
#include "service/startup_checks.h"
#include "service/traffic_history.h"
#include "state/config_file.h"
#include "sys/memory.h"
#include "sys/console.h"
#include "sys/directory_lock.h"
#include "sys/file_io.h"
#include "sys/host_addresses.h"

namespace portfwd {
namespace {

sigset_t shutdown_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Both ways out: table_lock is taken and held until the process ends (no
// request starts a relay now, refreshes still running never save after the
// cleanup, and nothing is destroyed under them), every relay is ended, and
// the process ends at once with `status`, or 1 when the cleanup failed.
[[noreturn]] void end_relays_and_exit(int status) NO_THREAD_SAFETY_ANALYSIS {
  stop_refreshes();
  table_lock.lock();
  try {
    // What the relays moved since the last reading, and traffic totals not
    // yet written (saves of totals alone are spaced 5 s apart), are not lost
    // with the process: a last reading and history sample, then the file.
    finish_traffic_history(sample_time::now());
    save_what_is_owed();
  } catch (const std::exception&) {
  }
  try {
    cleanup_all_socats();
  } catch (const std::exception& e) {
    print_error_line(std::string("清理 socat 进程失败: ") + e.what());
    status = 1;
  }
  // A request that finished before the lock was taken still gets its answer.
  wait_for_replies_in_flight(std::chrono::milliseconds(500));
  ::_exit(status);
}

[[noreturn]] void shut_down() {
  print_line("收到退出信号，正在清理...");
  end_relays_and_exit(0);
}

void raise_descriptor_limit() {
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

int hash_password_command() {
  std::string password, again;
  if (!read_secret_line("密码: ", password) || password.empty()) {
    print_error_line("portfwd: 没有读到密码");
    return 1;
  }
  if (::isatty(0) == 1 && (!read_secret_line("再输入一次: ", again) || again != password)) {
    print_error_line("portfwd: 两次输入的密码不同");
    return 1;
  }
  try {
    print_line(hash_password(password));
  } catch (const std::exception& e) {
    print_error_line(std::string("portfwd: ") + e.what());
    return 1;
  }
  return 0;
}

bool is_loopback_host(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

std::string url_host(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Where the page can be opened (on the port taken: --listen HOST:0 lets the
// system choose one), and a warning when anyone who reaches the port may
// drive it.
void print_where_to_open(const options& opts, std::uint16_t taken_port) {
  std::string port = std::to_string(taken_port);
  print_line("portfwd 控制页面: http://" + url_host(opts.listen_address) + ":" + port + "/");
  if (opts.listen_address == "0.0.0.0" || opts.listen_address == "::")
    for (const std::string& address : host_addresses(opts.listen_address == "::"))
      print_line("  在浏览器中打开: http://" + address + ":" + port + "/");
  if (!login_enabled() && !is_loopback_host(opts.listen_address))
    print_line("警告: 未启用登录 (--password-file)，任何能连到 " + url_host(opts.listen_address) +
               ":" + port + " 的人都能在本机创建转发");
}

int serve(const options& opts) {
  // A write past a file-size limit must fail with EFBIG rather than kill us;
  // a peer that goes away must not either.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  raise_descriptor_limit();
  // One instance per directory, and the control address taken, before
  // anything touches a relay: a second start must leave the first alone.
  std::string here = current_directory();
  directory_lock lock = lock_directory(here, kLegacyLockFile);
  if (!lock.held) {
    if (lock.taken)
      print_error_line("portfwd: 本目录 (" + here + ") 已有一个 portfwd 在运行" +
                       (lock.holder ? " (PID " + std::to_string(lock.holder) + ")" : "") +
                       "，不再启动第二个");
    else
      print_error_line("portfwd: " + lock.failure);
    return 1;
  }
  take_instance_marker();
  listen_socket control = open_listen_socket(opts.listen_address, opts.listen_port);
  if (control.fd < 0) {
    print_error_line("portfwd: " + control.failure + "，没有改动任何转发");
    return 1;
  }
  install_shutdown_handling();
  for (const std::string& problem : startup_problems()) print_line(problem);
  prime_cpu_sample();
  learn_machine_names();
  clear_leftovers_of_earlier_runs();
  load_config_from_json();
  start_traffic_history();
  start_owed_save_timer();
  server_settings settings;
  settings.trusted_proxies.insert(opts.trusted_proxies.begin(), opts.trusted_proxies.end());
  server_start started = start_http_server(control_routes(), control.fd, settings);
  if (!started.server) {
    print_error_line(started.failure);
    end_relays_and_exit(1);
  }
  print_where_to_open(opts, server_port(*started.server));
  for (;;) ::pause();
}

}  // namespace

void install_shutdown_handling() {
  sigset_t set = shutdown_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int signo = 0;
    while (::sigwait(&set, &signo) != 0) {
    }
    shut_down();
  }).detach();
}

int run_portfwd(int argc, char** argv) {
  limit_heap_arenas();  // before any thread
  options opts = parse_command_line(argc, argv);
  switch (opts.what) {
    case options::action::help:
      std::fputs(usage_text().c_str(), stdout);
      return 0;
    case options::action::version:
      std::printf("portfwd %s\n", kProgramVersion);
      return 0;
    case options::action::usage_error:
      std::fprintf(stderr, "portfwd: %s\n用 portfwd --help 查看所有选项\n", opts.error.c_str());
      return 2;
    case options::action::hash_password:
      return hash_password_command();
    case options::action::serve:
      break;
  }
  if (!opts.password_file.empty()) {
    std::string failure = enable_login_from_file(opts.password_file);
    if (!failure.empty()) {
      print_error_line("portfwd: " + failure);
      return 2;
    }
  }
  if (!opts.token_file.empty()) {
    std::string failure = enable_tokens_from_file(opts.token_file);
    if (!failure.empty()) {
      print_error_line("portfwd: " + failure);
      return 2;
    }
  }
  for (const std::string& name : opts.allowed_hosts) allow_host_name(name);
  return serve(opts);
}

}  // namespace portfwd
