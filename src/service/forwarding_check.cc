/*
 * Turns a client's create or update into the record to store and the relay target to launch,
 * collecting at most one refusal for before the process table is looked at and one for the launch.
 * Fields are handled through forwarding_fields(), whose pointers to members read and write the
 * record's text fields.
 */
#include "service/forwarding_check.h"

#include "relay/relay_rule.h"
#include "sys/utf8.h"

namespace portfwd {

std::optional<refusal> text_problem(const field_description& f, const std::string& value) {
  std::string limit = f.max_characters ? std::to_string(f.max_characters) + " 个字符"
                                       : std::to_string(f.max_bytes) + " 个字节";
  std::string too_long = std::string(f.title) + "最多 " + limit;
  // Bytes are checked before UTF-8 validity and characters after, so a 300-byte value over a
  // 256-byte limit is too_long even when it is not UTF-8; a zero limit is not checked.
  if (f.max_bytes && value.size() > f.max_bytes) return refusal{"too_long", too_long, {}};
  if (!is_valid_utf8(value))
    return refusal{"not_utf8", std::string(f.title) + "不是有效的 UTF-8 文本", {}};
  if (f.max_characters && utf8_characters(value) > f.max_characters)
    return refusal{"too_long", too_long, {}};
  return std::nullopt;
}

relay_target relay_target_of(const std::string& local_port, const forwarding_info& info) {
  relay_target t{info.protocol, local_port, info.remote_host, info.remote_port, {}};
  for (const field_description& f : forwarding_fields())
    if (f.relay_option && !(info.*f.text).empty())
      t.options.push_back({f.relay_option, info.*f.text});
  return t;
}

checked_request check_request(const forwarding_spec& spec, const forwarding_info* base,
                              const std::string& launch_message) {
  checked_request c;
  c.local_port = spec.local_port;
  forwarding_info& r = c.record;
  r.protocol = spec.protocol;
  r.remote_host = spec.remote_host;
  r.remote_port = spec.remote_port;
  r.status = kStatusRunning;
  r.latency = kLatencyChecking;
  for (const field_description& f : forwarding_fields()) {
    if (!f.optional) continue;
    auto given = spec.optional.find(f.member);
    if (given != spec.optional.end()) {
      r.*f.text = given->second;
      // Only given labels are checked, and the first problem found is kept.
      if (!c.before_lookup && f.kind == field_kind::label)
        c.before_lookup = text_problem(f, given->second);
    } else if (base) {
      r.*f.text = base->*f.text;
    }
  }
  // Digits that are no port (0, 65536, 99999, 08080) are named before
  // anything else is looked at.
  for (const std::string* port : {&spec.local_port, &spec.remote_port})
    if (is_out_of_range_port(*port)) {
      // Assigned over any label refusal, so a bad port is the one reported.
      c.before_lookup = refusal{"bad_port", out_of_range_port_message(*port), {}};
      break;
    }
  c.target = relay_target_of(spec.local_port, r);
  failure_reason why;
  switch (find_target_problem(c.target, &why)) {
    case target_problem::none:
      break;
    case target_problem::protocol:
      c.at_launch = refusal{"bad_protocol", "无效的协议类型", {}};
      break;
    case target_problem::listen_options:
      // Listen options the relay cannot use: refused up front, in their
      // own words.
      if (!c.before_lookup) c.before_lookup = refusal{why.code, why.text, {}};
      break;
    case target_problem::ports_or_host:
    case target_problem::own_target:
      // The caller's launch_message becomes the refusal's words, with the rule's own text kept as
      // the reason.
      c.at_launch = refusal{why.code, launch_message, why.text};
      break;
  }
  return c;
}

}  // namespace portfwd
