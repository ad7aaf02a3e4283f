// Exit statuses by which a child that has to take a listen address (the
// program's own relay) tells its parent why it could not, so a failed launch
// can name the cause rather than only that the relay is missing.  Any other
// status carries no cause.
#pragma once

#include <cerrno>

namespace portfwd {

enum listen_exit : int {
  exit_refused_arguments = 2,    // the command line is not one of the accepted forms
  exit_address_in_use = 3,       // EADDRINUSE
  exit_permission_denied = 4,    // EACCES: a port below 1024 without the capability
  exit_address_unavailable = 5,  // EADDRNOTAVAIL: a bind address the host does not have
  exit_listen_failed = 6,        // any other failure to bind or listen
};

inline int listen_exit_for_errno(int err) {
  switch (err) {
    case EADDRINUSE:
      return exit_address_in_use;
    case EACCES:
    case EPERM:
      return exit_permission_denied;
    case EADDRNOTAVAIL:
      return exit_address_unavailable;
    default:
      return exit_listen_failed;
  }
}

}  // namespace portfwd
