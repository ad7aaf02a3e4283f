// The instance mark: every relay carries, in its environment, the absolute
// working directory of the program that started it
// (PORTFWD_INSTANCE=/var/lib/portfwd).  The mark survives the program (a
// relay left behind by a crash keeps it), is inherited by the relay's
// connection processes, and can be read back from /proc/PID/environ by the
// same user, so a restarted program can tell its own leftover relays from
// anyone else's.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace portfwd {

inline constexpr const char* kInstanceVariable = "PORTFWD_INSTANCE";
// The lock file of older versions, beside config.json (sys/directory_lock.h).
inline constexpr const char* kLegacyLockFile = "config.json.lock";

// "PORTFWD_INSTANCE={working directory}".  Fixed once the program has taken
// it at its start (take_instance_marker), so a directory renamed while the
// program runs does not make its own relays look like another instance's;
// until then (in tests) the current directory's.
std::string instance_marker();
void take_instance_marker();

// An instance runs in the directory: it holds the directory's lock.
bool instance_is_running(const std::string& directory);

// True when the process was started with exactly this mark.
bool carries_instance_marker(pid_t pid, const std::string& marker);

// The directory of the instance that started the process, when it carries
// a mark (readable by the same user only); none otherwise.
std::optional<std::string> instance_directory_of(pid_t pid);

// The process carries a mark, and not this one.
bool carries_other_instance_marker(pid_t pid, const std::string& marker);

// Another instance's relay while that instance runs, which this instance
// never ends and never counts as its own.  One whose instance has gone is
// a leftover like any.
bool belongs_to_other_running_instance(pid_t pid, const std::string& marker);

}  // namespace portfwd
