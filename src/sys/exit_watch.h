// Exit watch: one thread waits for many processes at once.  Each watched
// process is reported exactly once, when it ends or when its deadline passes,
// whichever comes first, with the time it was seen; an ended child of ours is
// reaped, one still running at its deadline is handed to the reaper (left
// running, never killed).  Reports run in the watch's thread and must be
// short.
#pragma once

#include <chrono>
#include <functional>

#include "sys/child_process.h"

namespace portfwd {

using exit_report = std::function<void(bool ended, std::chrono::steady_clock::time_point when)>;

// Starts the watch's thread now rather than at the first watch_exit.
void prepare_exit_watch();

// Watches the process until it ends or the deadline passes.  An invalid
// handle is reported as ended at once.
void watch_exit(process_handle process, std::chrono::steady_clock::time_point deadline,
                exit_report report);

}  // namespace portfwd
