// Checking what a create or an update asks for, once: every field by the one
// description (state/forwarding_fields.h) and the relay's arguments by the
// relay rule (relay/launch.h).  The checked request carries the record to
// store and the relay target to launch, so nothing downstream checks again.
//
// Refusals carry a code beside their words, which clients decide by:
// bad_port, bad_protocol, bad_host, not_utf8, too_long, the listen options'
// and the launch's codes (relay/relay_rule.h, relay/launch_reason.h), and the
// operations' own (operations.h).  Pure but for the host's addresses, which
// the listen options are checked against; no lock.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "relay/launch.h"
#include "state/forwarding_fields.h"
#include "state/forwarding_table.h"

namespace portfwd {

// A create's or update's fields as the client sent them.
struct forwarding_spec {
  std::string local_port;
  std::string remote_host;
  std::string remote_port;
  std::string protocol;
  // The optional fields given, by member: absent, a create leaves the field
  // unset and an update keeps the old forwarding's; empty, it is unset.
  std::map<std::string, std::string> optional = {};
};

struct refusal {
  std::string code;
  std::string message;
  std::string reason;
};

struct checked_request {
  std::string local_port;
  // Status "running", latency "Checking...", totals 0, no last readings.
  forwarding_info record;
  relay_target target;
  // Refusals in the order the operations report them: before the process
  // table is looked at (digits that are no port, a label that is not UTF-8
  // or too long, listen options the relay cannot use) ...
  std::optional<refusal> before_lookup;
  // ... and where the launch would refuse: an invalid protocol
  // ("无效的协议类型"), ports or a host the relay rule refuses, the
  // forwarding's own listen address (`launch_message`, with the reason).
  std::optional<refusal> at_launch;
};

// `base`: an update's old record, whose optional fields not given are kept;
// its labels are not checked again, its listen options are (the relay must
// take them).
checked_request check_request(const forwarding_spec& spec, const forwarding_info* base,
                              const std::string& launch_message);

// A given text against its field's limits: not UTF-8 (not_utf8), longer
// than its bytes or characters (too_long).
std::optional<refusal> text_problem(const field_description& field, const std::string& value);

// The relay target of a record: its listen options by the one description.
relay_target relay_target_of(const std::string& local_port, const forwarding_info& info);

}  // namespace portfwd
