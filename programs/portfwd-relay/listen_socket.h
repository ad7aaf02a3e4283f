// Taking the listen address.  A port refused with EADDRINUSE is tried again
// for up to 200 ms, since a relay of the same port that was just ended may
// still be closing its socket (for TCP up to 3 s while a relay being
// replaced still runs, below); any other failure is final.  On failure the
// result carries the exit status that names the cause (sys/listen_exit.h)
// and a line for the console.
#pragma once

#include <string>

#include "relay_arguments.h"

namespace portfwd::relay_program {

struct listen_result {
  int fd = -1;
  int exit_status = 0;
  std::string failure;
};

// A TCP socket listening with the full backlog, non-blocking.  While the port
// is in use, `take_over` (when given) is asked again before each retry: the
// relay being replaced on the port may open its handover (handover.h) only
// after the first ask, and its socket, taken over, is the answer.  Past the
// 200 ms, the retries go on (up to 3 s in all) while `relay_remains` says a
// relay being replaced still runs: on a loaded machine its worker may be
// slow to see its started process end.
listen_result open_tcp_listener(const relay_arguments& args,
                                int (*take_over)(const relay_arguments&) = nullptr,
                                bool (*relay_remains)() = nullptr);

// A UDP socket bound to the port, non-blocking, with IP_PKTINFO on.  It is
// bound without SO_REUSEADDR, so a port that any other socket holds is
// refused, and gets SO_REUSEADDR afterwards, so the relay's own per-peer
// sockets can share the port.
listen_result open_udp_listener(const relay_arguments& args);

}  // namespace portfwd::relay_program
