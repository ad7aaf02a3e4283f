// Lifecycle: startup order and the two ways the program ends.
//
// Startup: the exit cleanup is arranged, SIGINT and SIGTERM are blocked in
// every thread and handed to a shutdown thread that waits for them, the
// leftovers of an earlier run that crashed are cleared (temporary files of
// interrupted saves, marked relays of ports no stored forwarding has), the
// forwardings are restored, and the control server opens on 0.0.0.0:1193.
//
// Shutdown (SIGINT/SIGTERM, in the shutdown thread, never in an asynchronous
// handler): "收到退出信号，正在清理...", table_lock taken and held until the
// process has ended, every relay of the table ended, exit status 0 at once.
// The table and config.json are left as they are.
//
// A control port that cannot be opened: the failure on standard error, the
// restored relays ended with table_lock held, exit status 1 at once.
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
