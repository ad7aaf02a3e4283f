// Helpers shared by the tests: scratch directories, free loopback ports, an
// echo server, a small HTTP client, and waiting for conditions.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace portfwd::support {

// A fresh directory under /tmp, removed with its contents at the end.
class scratch_dir {
 public:
  scratch_dir();
  ~scratch_dir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Makes `dir` the working directory for the object's lifetime.
class working_dir {
 public:
  explicit working_dir(const std::string& dir);
  ~working_dir();

 private:
  std::string previous_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);
bool file_exists(const std::string& path);

// A loopback port that was free a moment ago (TCP and UDP), claimed for
// this test program's life so that no test program beside it takes it too.
int free_port();
// The same for a port of the caller's choosing; false when another test
// program has claimed it or something is on it.
bool take_port(int port);
// A TCP socket listening on 0.0.0.0:port, as another program holding the
// port would; -1 if the port cannot be bound.  The caller closes it.
int listen_on_any_address(int port);
// The relay stand-in that ignores SIGTERM, copied where any user may run it
// (the build tree may sit in a directory only its owner can enter): for
// tests that start it as another user.  Removed when the process exits.
const std::string& stubborn_relay_for_anyone();
// The program's monotonic clock (sys/clock.h) standing still at the moment
// the object was made: it moves only when a test moves it or the program
// pauses (a pause passes its time at once), so a window the test means to be
// open stays open however slow the machine is.  In place for the object's
// life.
class moved_clock {
 public:
  moved_clock();
  ~moved_clock();
  moved_clock(const moved_clock&) = delete;
  moved_clock& operator=(const moved_clock&) = delete;
  void advance(std::chrono::steady_clock::duration by);
};

// This process's name as the system lists it (/proc/self/comm).
std::string own_name();

// Echoes every TCP connection and every UDP datagram on 127.0.0.1.
class echo_server {
 public:
  echo_server();
  ~echo_server();
  int port() const { return port_; }

 private:
  int port_ = 0;
  int tcp_fd_ = -1;
  int udp_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::thread thread_;
};

// Sends `payload` through a TCP connection to 127.0.0.1:port and returns what
// came back (reads until as many bytes arrived or the timeout).
std::string tcp_round_trip(int port, const std::string& payload, int timeout_ms = 3000);
std::string udp_round_trip(int port, const std::string& payload, int timeout_ms = 2000);
// The same from another loopback address (`source`, such as "127.0.0.2"):
// a peer that no probe from 127.0.0.1 can be taken for.
std::string udp_round_trip_from(const char* source, int port, const std::string& payload,
                                int timeout_ms = 2000);

// An open TCP connection, closed on destruction.
class tcp_connection {
 public:
  // From `source` (a loopback address such as 127.0.0.2) when given.
  explicit tcp_connection(int port, const char* source = nullptr);
  ~tcp_connection();
  bool connected() const { return fd_ >= 0; }
  bool send_all(const std::string& data);
  // Reads exactly n bytes unless the peer closes or the timeout passes.
  std::string receive(size_t n, int timeout_ms = 3000);
  // Whatever arrives first; empty on a timeout or when the peer closed.
  std::string receive_some(int timeout_ms);
  // True when the peer closed the connection (or it broke) within the timeout.
  bool closed_by_peer(int timeout_ms = 3000);

 private:
  int fd_ = -1;
};

struct http_reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// Sends raw bytes to 127.0.0.1:port and parses the reply (Connection: close).
http_reply http_raw(int port, const std::string& request, int timeout_ms = 15000,
                    const char* source = nullptr);
http_reply http_get(int port, const std::string& path);
http_reply http_post(int port, const std::string& path,
                     const std::vector<std::pair<std::string, std::string>>& fields,
                     bool multipart = false);
std::string url_encode(const std::string& s);

// Polls `condition` every 20 ms until it holds or the timeout passes.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Standard output of the test process, raw writes included.
inline void capture_stdout() { ::testing::internal::CaptureStdout(); }
inline std::string captured_stdout() { return ::testing::internal::GetCapturedStdout(); }

// Zombie children of this process.
std::vector<pid_t> zombie_children(pid_t parent);

// Ends the processes whose command line mentions LISTEN:port and that this
// test process started: its descendants, and relays carrying the instance mark
// of a directory it made (a killed program's orphans), including one that
// appears shortly after (test cleanup).  Nobody else's relay is touched.
// Ports this test claimed (free_port) have their relays ended so at exit too.
void kill_relays_of_port(int port);
// The same for several ports, in shared scans, until `clean_scans_wanted`
// scans in a row find none.
void kill_relays_of_ports(const std::vector<int>& ports, int clean_scans_wanted = 2);
void kill_relays_of_ports(const std::vector<std::string>& ports);

// Puts tests/helpers/stubborn_relay first on PATH under the name socat for
// the object's lifetime: a relay stand-in that listens on nothing and, with
// STUBBORN_RELAY_IGNORE_TERM=1 in its environment, ignores SIGTERM.
class stand_in_path {
 public:
  stand_in_path();
  ~stand_in_path();

 private:
  scratch_dir dir_;
  std::string saved_;
};

// Starts `socat TCP4-LISTEN:port,reuseaddr,fork TCP4:h:1` through PATH (the
// stand-in under stand_in_path) and waits until it is listed.
void start_stand_in(const std::string& port);

// Waits until the process has set SIGTERM to ignored.
bool wait_ignoring_sigterm(pid_t pid);

// The processes that match the relay rule for the port, in pid order.
std::vector<pid_t> relay_pids(const std::string& port);

}  // namespace portfwd::support
