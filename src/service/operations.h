// The operations on forwardings: create, update, stop, resume, delete, check
// and annotate, as the control interface offers them, free of HTTP.
//
// Each takes table_lock for its whole course (so operations run one at a
// time, a launch's 0.5-second check and a termination's grace included) and
// answers with an outcome: success with a message and the table as it is
// afterwards, or an error with a message, a reason and its code.  Failures
// the Parts let through (a socat that cannot be started, a relay that may
// not be signalled, a save that cannot convert a port) throw, after whatever
// was done stays done; the caller turns them into its own failure reply.
//
// A request is checked once (forwarding_check.h); no change is made that
// would make config.json larger than its reader accepts.  Stop, delete and
// update read the relay's counters one last time, then end every process of
// it, its connection processes included, so a stopped forwarding carries no
// more traffic and its port can be taken again at once.  An update checks
// the new arguments before it ends anything, and if the new relay does not
// come up it puts the old forwarding back as it was (its relay started
// again when it was running), so no update loses a forwarding.
//
// Codes of the operations' own refusals, beside the check's: port_in_use,
// port_in_table, not_found, not_stopped, config_too_large.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "relay/relay_rule.h"
#include "service/change_log.h"
#include "service/forwarding_check.h"
#include "state/forwarding_table.h"

namespace portfwd {

struct operation_outcome {
  bool success = false;
  std::string message;
  // Why a failure happened, when it can be told: shown beside the message,
  // never in its place; and its code.
  std::string reason;
  std::string reason_code;
  // Set when the change is in effect but config.json could not be written:
  // the text of the save failure.
  std::string save_failure;
  // running_socats as the operation left it (success only).
  nlohmann::ordered_json table;
};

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

// Many creates under one hold of table_lock: each checked as create checks
// it, the relays of all launched together (one 0.5-second check for the
// lot, launch_relays), the file saved once.  An item with `start` false goes
// into the table stopped, its relay not started.  Answers in the items'
// order, each recorded in the change history as a create; the outcomes
// carry no table (the caller reads it once).
struct create_item {
  forwarding_spec spec;
  bool start = true;
};
std::vector<operation_outcome> create_forwardings(const std::vector<create_item>& items,
                                                  const change_origin& origin = {})
    EXCLUDES(table_lock);

}  // namespace service
}  // namespace portfwd
