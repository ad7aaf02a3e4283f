/*
 * Waits for many processes on one detached thread that polls each watched process's descriptor
 * along with an eventfd. watch_exit only queues a record under the mutex and bumps the eventfd to
 * wake the thread. Each pass rebuilds the poll set from the active list and sleeps until the
 * earliest deadline. It then reports each process that ended or reached its deadline, drains the
 * eventfd and moves queued records into the active list. The watcher is made once and never
 * destroyed, so its thread can run until the process exits.
 */
#include "sys/exit_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include "sys/never_destroyed.h"
#include "sys/thread_annotations.h"

namespace portfwd {
namespace {

using clock = std::chrono::steady_clock;

struct watched {
  process_handle process;
  clock::time_point deadline;
  exit_report report;
};

class exit_watcher {
 public:
  exit_watcher() {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    std::thread([this] { run(); }).detach();
  }

  void add(watched w) {
    {
      mutex_lock lock(lock_);
      incoming_.push_back(std::move(w));
    }
    std::uint64_t one = 1;
    // Adding 1 to the eventfd counter makes it readable, so the poll wakes even when several adds
    // come before a drain.
    while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

 private:
  void run() {
    std::vector<watched> active;
    std::vector<pollfd> fds;
    for (;;) {
      // Slot 0 is always the eventfd, so active[i] pairs with fds[i + 1].
      fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
      clock::time_point next = clock::time_point::max();
      for (const watched& w : active) {
        fds.push_back({w.process.fd(), POLLIN, 0});
        if (w.deadline < next) next = w.deadline;
      }
      int timeout = -1;
      if (next != clock::time_point::max()) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(next - clock::now()).count();
        // One millisecond is added because the cast truncates: 2.7 ms left becomes 2, plus 1 gives
        // 3, so poll does not return just before the deadline and loop again.
        timeout = static_cast<int>(left < 0 ? 0 : left + 1);
      }
      int n = ::poll(fds.data(), fds.size(), timeout);
      if (n < 0 && errno != EINTR) {
        // ENOMEM or too many descriptors for the limit: wait a moment rather
        // than spin, and still honour the deadlines below.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      clock::time_point now = clock::now();
      std::vector<watched> still;
      for (size_t i = 0; i < active.size(); ++i) {
        watched& w = active[i];
        // When poll timed out or failed (n <= 0), revents are not read and only the deadlines
        // decide.
        if (n > 0 && fds[i + 1].revents != 0) {
          reap_if_child(w.process);
          w.report(true, now);
        } else if (now >= w.deadline) {
          w.report(false, now);
          // Reported first, then handed over, so the report never sees a handle that is already
          // moved out.
          hand_to_reaper(std::move(w.process));
        } else {
          still.push_back(std::move(w));
        }
      }
      active.swap(still);
      if (n > 0 && fds[0].revents != 0) {
        std::uint64_t count;
        while (::read(wake_fd_, &count, sizeof count) < 0 && errno == EINTR) {
        }
      }
      // New records join after the scan, so they are first polled on the next pass.
      std::vector<watched> added;
      {
        mutex_lock lock(lock_);
        added.swap(incoming_);
      }
      for (watched& w : added) {
        // An invalid handle has no descriptor to poll, so it is reported as ended without waiting.
        if (!w.process.valid()) {
          w.report(true, clock::now());
          continue;
        }
        active.push_back(std::move(w));
      }
    }
  }

  int wake_fd_ = -1;
  mutex lock_;
  std::vector<watched> incoming_ GUARDED_BY(lock_);
};

exit_watcher& the_watcher() {
  static exit_watcher& w = never_destroyed<exit_watcher>();
  return w;
}

}  // namespace

void prepare_exit_watch() { the_watcher(); }

void watch_exit(process_handle process, clock::time_point deadline, exit_report report) {
  the_watcher().add({std::move(process), deadline, std::move(report)});
}

}  // namespace portfwd
