// Status refresh: probes one forwarding's latency in the background, looks
// for its relay, and writes both into its record.
//
// Refreshes run in a small fixed pool, not a thread each: one thread starts
// the probes (at most 32 at once; a UDP probe takes about 2 seconds), one
// waits for them all to end (each is abandoned after 3 seconds, as the probe
// rule says), and one writes the results.  Results that arrive within a short
// window are written together: one process listing (taken after their probes
// ended, outside the lock), then table_lock once, each result written into its
// own record, and one save.  A refresh works on the forwarding it was started
// for (local port and protocol fixed at start) and writes nothing if that
// record has gone from the table, or if its relay has been started or ended
// since (the record's relay_generation changed): its findings are stale.
//
// A TCP forwarding's refresh also probes its backend (health.h), a fourth
// thread connecting to every queued target at once.  After a UDP probe a
// fifth thread ends the per-peer relay process the probe's datagram made
// (relay/udp_peers.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "state/forwarding_table.h"

namespace portfwd {

// The body of one refresh, run in the calling thread (probe, lookup, write,
// save); takes table_lock itself.
void update_status(const std::string& local_port, const std::string& protocol,
                   std::optional<std::uint64_t> generation = std::nullopt) EXCLUDES(table_lock);

// Queues a refresh for the record's current relay generation and returns at
// once.
void start_status_refresh(const std::string& local_port, const std::string& protocol)
    REQUIRES(table_lock);

// The shutdown's: no further probe starts (their processes would only
// compete with the relays being ended); refreshes already queued never end.
void stop_refreshes();

// Waits until no refresh is queued, probing or waiting to be written, at most
// the timeout.  True when the pool is idle.
bool wait_for_refreshes(std::chrono::milliseconds timeout) EXCLUDES(table_lock);

}  // namespace portfwd
