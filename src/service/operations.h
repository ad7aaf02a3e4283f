// The operations on forwardings: create, update, stop, resume, delete and
// check, as the control interface offers them, free of HTTP.
//
// Each takes table_lock for its whole course (so operations run one at a
// time, a launch's 0.5-second check and a termination's grace included) and
// answers with an outcome: success with a message and the table as it is
// afterwards, or an error with a message.  Failures the Parts let through (a
// socat that cannot be started, a relay that may not be signalled, a save
// that cannot convert a port) throw, after whatever was done stays done; the
// caller turns them into its own failure reply.
//
// Stop, delete and update end every process of the old relay, its connection
// processes included, so a stopped forwarding carries no more traffic and its
// port can be taken again at once.  An update checks the new arguments before
// it ends anything, and if the new relay does not come up it keeps the old
// forwarding in its place as "stopped", so no update loses a forwarding.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "relay/relay_rule.h"
#include "service/change_log.h"
#include "state/forwarding_table.h"

namespace portfwd {

struct forwarding_spec {
  std::string local_port;
  std::string remote_host;
  std::string remote_port;
  std::string protocol;
  // Optional fields of the record (forwarding_table.h).  None: not given; a
  // create leaves it unset, an update keeps the old forwarding's.  An empty
  // text unsets it.
  std::optional<std::string> name = std::nullopt;
  std::optional<std::string> note = std::nullopt;
  std::optional<std::string> bind_address = std::nullopt;
  std::optional<std::string> allow_from = std::nullopt;
  std::optional<std::string> max_connections = std::nullopt;
};

// The listen options of a record, as the relay takes them.
listen_options options_of(const forwarding_info& info);

struct operation_outcome {
  bool success = false;
  std::string message;
  // Why a failure happened, when it can be told (launch_reason.h): shown
  // beside the message, never in its place.
  std::string reason;
  // Set when the change is in effect but config.json could not be written:
  // the text of the save failure.
  std::string save_failure;
  // running_socats as the operation left it (success only).
  nlohmann::ordered_json table;
};

// status "running", latency "Checking...", the given totals, no last readings,
// and the optional fields of the request (`spec`) over those of `base` (an
// update's old record).
forwarding_info new_running_record(const forwarding_spec& spec, std::uint64_t traffic_in = 0,
                                   std::uint64_t traffic_out = 0,
                                   const forwarding_info* base = nullptr);

namespace service {

// Each operation also records itself in the change history (change_log.h)
// with the client that asked, its fields and its outcome.
operation_outcome create_forwarding(const forwarding_spec& spec, const change_origin& origin = {})
    EXCLUDES(table_lock);
operation_outcome update_forwarding(const std::string& local_port_original,
                                    const forwarding_spec& spec, const change_origin& origin = {})
    EXCLUDES(table_lock);
operation_outcome stop_forwarding(const std::string& local_port, const change_origin& origin = {})
    EXCLUDES(table_lock);
operation_outcome resume_forwarding(const std::string& local_port, const change_origin& origin = {})
    EXCLUDES(table_lock);
operation_outcome delete_forwarding(const std::string& local_port, const change_origin& origin = {})
    EXCLUDES(table_lock);
operation_outcome check_status(const std::string& local_port, const change_origin& origin = {})
    EXCLUDES(table_lock);
// Changes only the name and note of a forwarding (none: kept, empty:
// cleared): it keeps its place, its status and its relay, whose connections
// go on; the change is saved.
operation_outcome annotate_forwarding(const std::string& local_port,
                                      const std::optional<std::string>& name,
                                      const std::optional<std::string>& note,
                                      const change_origin& origin = {}) EXCLUDES(table_lock);

}  // namespace service
}  // namespace portfwd
