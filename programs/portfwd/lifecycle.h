// Lifecycle: startup order and the two ways the program ends.
//
// Startup: an exclusive lock on config.json.lock in the working directory is
// taken and the control address bound, both before any relay is touched, so
// a second start in the same directory or on a taken address exits with a
// message and leaves the running instance alone.  Then SIGINT and SIGTERM
// are blocked in every thread and handed to a shutdown thread that waits for
// them, missing socat or nc are reported, the leftovers of an earlier run
// that crashed are cleared (temporary files of interrupted saves, marked
// relays of ports no stored forwarding has), the forwardings are restored,
// and the control server serves on the bound address; the console then
// names the URLs to open, and warns when the page is open to others without
// a login.
//
// Shutdown (SIGINT/SIGTERM, in the shutdown thread, never in an asynchronous
// handler): "收到退出信号，正在清理...", table_lock taken and held until the
// process has ended, every relay of the table ended, exit status 0 at once.
// The table and config.json are left as they are.
//
// A control port that cannot be bound: the failure on standard error, exit
// status 1, no relay touched.  A server that cannot start on the bound
// socket: the restored relays ended with table_lock held, exit status 1.
#pragma once

#include <cstdint>

namespace portfwd {

inline constexpr std::uint16_t kControlPort = 1193;

struct options;

// Blocks the shutdown signals in the calling thread (and so in every thread
// it starts afterwards) and starts the thread that waits for them.
void install_shutdown_handling();

// The whole program as the command line asks; returns the exit status of the
// actions that end (help, version, hash, a usage error).
int run_portfwd(int argc, char** argv);

}  // namespace portfwd
