// One instance per directory: an exclusive lock (flock) on the working
// directory itself, held for the life of the process (the descriptor is
// never closed and is not inherited by children).  Locking the directory
// needs no file in it, so a read-only directory can still be served.
// Older versions locked a file beside config.json instead: that file is
// locked too when it exists (or can be made), so neither version starts
// beside the other.
//
// Who holds a lock is read from /proc/locks (under the process table's
// root, process_table.h), so a refusal names the live holder, and an
// instance's relays can be told to have outlived it.  No lock of the
// program's is taken.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace portfwd {

struct directory_lock {
  bool held = false;
  // Another process holds it: its process id when it can be told.
  bool taken = false;
  pid_t holder = 0;
  std::string failure;  // why not, in the operator's words, when not held
};

// Takes the lock on `directory` (and on `legacy_file` in it) without
// waiting.
directory_lock lock_directory(const std::string& directory, const std::string& legacy_file);

// The process holding a flock on the file or directory at `path`, when one
// does.
std::optional<pid_t> flock_holder(const std::string& path);

// Some process holds the instance lock of `directory` (the directory's, or
// the legacy file's in it): an instance runs there.
bool instance_lock_held(const std::string& directory, const std::string& legacy_file);

}  // namespace portfwd
