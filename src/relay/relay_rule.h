// Relay rule: what a relay is.  This module owns the argument vectors relays
// are started with and how a process is recognised as a relay of a port;
// relay_index.h applies the rule to a whole listing at once and
// relay_family.h tells a started relay from its connection processes.
//
// A relay of local port P is a process whose argument vector is not empty,
// whose first element contains "socat", and whose joined command line mentions
// P: it holds "LISTEN:" directly followed by P, and the character after P, if
// any, is not a decimal digit (so port 808's relay does not mention 80).  The
// rule holds for the system's socat and for portfwd's own relay alike, which
// is started under the name socat with the same vectors.
//
// The lookups scan the process table afresh on every call (nothing is cached)
// and take no lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/net_text.h"
#include "sys/process_table.h"

namespace portfwd {

// True when `command_line` mentions `port` after "LISTEN:".
bool mentions_port(std::string_view command_line, std::string_view port);

// Every run of decimal digits that directly follows a "LISTEN:" in the
// command line, in order: the ports of decimal digits it mentions.
std::vector<std::string_view> mentioned_ports(std::string_view command_line);

// The first element of the argument vector names a relay program.
bool is_relay_program(const std::vector<std::string>& argv);

// The relay listens on UDP (its per-peer processes answer on the port too).
bool listens_on_udp(const process_entry& relay);

bool matches_relay(const std::vector<std::string>& argv, std::string_view port);
bool entry_matches_relay(const process_entry& entry, std::string_view port);

// The same two rules over an already taken listing.
bool listing_has_relay(const std::vector<process_entry>& listing, std::string_view port);
bool listing_mentions_port(const std::vector<process_entry>& listing, std::string_view port);

// At least one process matches the relay rule for the port, another
// instance's relays left out (relay_index.h).
bool is_socat_running(std::string_view local_port);

// At least one process of any program mentions the port in its command line.
bool is_port_in_use(std::string_view port);

// True for "tcp" and "udp" exactly.
bool is_valid_protocol(std::string_view protocol);

// Ports and hosts follow sys/net_text.h.  Digits only, but not a valid port
// (0, 65536, 99999, 08080, a huge number): refused with its own message
// before anything else is looked at.
bool is_out_of_range_port(std::string_view port);
std::string out_of_range_port_message(std::string_view port);

// Why arguments are refused, or a relay did not come up: a code that
// clients decide by (bad_port, port_in_use, ...) and the operator's words.
// Empty when nothing is wrong.
struct failure_reason {
  std::string code;
  std::string text;
  bool empty() const { return code.empty(); }
};

// One of socat's own listen options, which portfwd-relay implements too:
// "bind=" (listen on one IPv4 address of this host), "range=" (let in one
// IPv4 address or CIDR range only) or "max-children=" (at most 1 to 10000
// open TCP connections at once), with its value.  A forwarding's options
// come from its record by the one description (state/forwarding_fields.h),
// in command-line order; none: the vectors of today.
struct listen_option {
  std::string option;
  std::string value;
};
using listen_options = std::vector<listen_option>;

// The value of the option, or null.
const std::string* listen_option_value(const listen_options& options, std::string_view option);

// ",bind={addr},range={cidr},max-children={n}", each one set, in the given
// order, after ",reuseaddr,fork": the listen address keeps "LISTEN:{port},".
// A range of one address gets "/32", which the system's socat needs.
std::string listen_option_text(const listen_options& options);

// Why the options cannot be used (bad_bind_address, bad_allow_from,
// bad_max_connections, or an option the relay does not know); empty when
// they can.  bind= must be an address this host has now.
failure_reason listen_options_problem(std::string_view protocol, const listen_options& options);

// Why a forwarding's target is its own listen address (own_target), or
// empty.  Its relay would accept its own connections (or datagrams) without
// end and take every descriptor within a second.  The target is its own
// when the ports are equal and the host is where the relay listens: its
// bind address when it has one, otherwise "localhost", this host's name,
// 0.0.0.0, a loopback address or an address of this host.  Other names are
// left to the relay, which refuses to connect to itself.
failure_reason own_target_problem(std::string_view local_port, std::string_view remote_host,
                                  std::string_view remote_port,
                                  const listen_options& options = {});

// The relay's argument vector, or none for a protocol other than "tcp"/"udp".
std::optional<std::vector<std::string>> build_socat_command(std::string_view protocol,
                                                            std::string_view local_port,
                                                            std::string_view remote_host,
                                                            std::string_view remote_port,
                                                            const listen_options& options = {});

}  // namespace portfwd
