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

// "PORTFWD_INSTANCE={working directory}" for relays started now.
std::string instance_marker();

// True when the process was started with exactly this mark.
bool carries_instance_marker(pid_t pid, const std::string& marker);

// The directory of the instance that started the process, when it carries
// a mark (readable by the same user only); none otherwise.
std::optional<std::string> instance_directory_of(pid_t pid);

// The process carries a mark, and not this one: another instance's relay,
// which this instance never ends and never counts as its own.
bool carries_other_instance_marker(pid_t pid, const std::string& marker);

}  // namespace portfwd
