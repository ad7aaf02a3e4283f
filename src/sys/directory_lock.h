// One instance per directory: an exclusive lock (flock) on a lock file, held
// for the life of the process (the descriptor is never closed and is not
// inherited by children).  The holder writes its process id into the file,
// so a second start can name it.
#pragma once

#include <sys/types.h>

#include <string>

namespace portfwd {

struct directory_lock {
  bool held = false;
  pid_t holder = 0;     // when another process holds it, if it can be read
  std::string failure;  // why not, when not held
};

// Takes the lock on `path` (created if need be) without waiting.
directory_lock lock_directory(const std::string& path);

}  // namespace portfwd
