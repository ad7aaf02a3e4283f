// Relay families: the relay portfwd started for a port and the processes it
// made to serve it (socat's per-connection or per-peer children,
// portfwd-relay's worker).  All of them match the relay rule, so they are
// told apart by parent link, never by process-id order, which a PID wrap
// turns around: a started relay is one whose parent is not itself a relay
// of the same port.
//
// A page load ends only the started relay of a TCP port, so the children of
// an earlier relay may outlive it, reparented, and then look started too.
// Of several started relays the newest (latest start time) is the current
// one: it holds the listen address, and its family carries new traffic.
//
// Reads /proc/PID/stat of the port's relays only; takes no lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "relay/relay_index.h"

namespace portfwd {

// Positions in the index's listing of the port's relays: the started ones,
// newest first, then the others in ascending pid order.  A process that has
// gone since the listing counts as not started.
std::vector<size_t> relays_started_first(const relay_index& index, const std::string& port);

// The port's current relay: the newest started one, if any.
std::optional<size_t> current_relay(const relay_index& index, const std::string& port);

// The port's relays that are not started ones: connection or per-peer
// processes (and the worker) of a relay of the same port.
std::vector<size_t> relay_children(const relay_index& index, const std::string& port);

}  // namespace portfwd
