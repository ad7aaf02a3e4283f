// Status refresh: probes one forwarding's latency in the background, looks
// for its relay, and writes both into its record.
//
// The probe and the process scan run without any lock; only the write and the
// save take table_lock.  A refresh works on the forwarding it was started for
// (local port and protocol fixed at start) and does nothing if that record has
// gone from the table by the time it writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "state/forwarding_table.h"

namespace portfwd {

// The body of a refresh; runs in the calling thread and takes table_lock
// itself.  With a generation, writes nothing when the record's relay has been
// started or ended since (its relay_generation differs): its findings are
// stale.
void update_status(const std::string& local_port, const std::string& protocol,
                   std::optional<std::uint64_t> generation = std::nullopt) EXCLUDES(table_lock);

// Starts update_status for the record's current relay generation in the
// background and returns at once.
void start_status_refresh(const std::string& local_port, const std::string& protocol)
    REQUIRES(table_lock);

}  // namespace portfwd
