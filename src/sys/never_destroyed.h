// A global that is built on first use and never destroyed, for state that
// background threads (refreshes, the reaper, connection threads) may still
// touch while the process runs its exit handlers or after main returns.
#pragma once

#include <new>
#include <utility>

namespace portfwd {

// Usage: `static T& t = never_destroyed<T>();` or a global reference bound to
// it.  The object lives until the process ends.
template <typename T, typename... Args>
T& never_destroyed(Args&&... args) {
  return *new T(std::forward<Args>(args)...);
}

}  // namespace portfwd
