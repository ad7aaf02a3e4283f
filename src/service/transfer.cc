/*
 * Judges a document of config.json's shape row by row against the forwarding table and the ports
 * the host holds, then reports the result (preview_import), plans it (apply_document with dry_run)
 * or carries the plan out through the operations the page uses. Both the preview and the apply
 * parse the text with read_document, take one table view and one ports_in_use scan, and pass every
 * row through judge_row with a shared `seen` set. The whole plan is built before anything runs, so
 * each row is judged against the table as it stood at the start. Execution then walks the plan in
 * order, sending each run of consecutive creates to create_forwardings as one batch.
 */
#include "service/transfer.h"

#include <set>

#include "relay/launch.h"
#include "relay/relay_index.h"
#include "relay/relay_rule.h"
#include "service/forwarding_check.h"
#include "service/operations.h"
#include "service/queries.h"
#include "state/config_file.h"
#include "state/config_reader.h"
#include "state/forwarding_fields.h"
#include "sys/process_table.h"
#include "sys/socket_table.h"

namespace portfwd {
namespace service {
namespace {

// The same relay: what a forwarding's relay is started with.
bool same_relay(const forwarding_info& a, const forwarding_info& b) {
  // Ports go through convert_port_text, so two spellings of one port count as the same relay.
  // Name, note and status are not compared, so a row differing only in them is classed changed or
  // annotate, never conflict or update.
  return a.protocol == b.protocol && a.remote_host == b.remote_host &&
         convert_port_text(a.remote_port) == convert_port_text(b.remote_port) &&
         a.bind_address == b.bind_address && a.allow_from == b.allow_from &&
         a.max_connections == b.max_connections;
}

// The members other than the relay's in which the two differ: the labels and
// the status.
std::vector<std::string> other_changes(const forwarding_info& now, const forwarding_info& file) {
  // Only label and status members are walked, since same_relay covers the relay's. Their text is
  // compared raw, with no normalising.
  std::vector<std::string> changed;
  for (const field_description& f : forwarding_fields())
    if ((f.kind == field_kind::label || f.kind == field_kind::status) && now.*f.text != file.*f.text)
      changed.push_back(f.member);
  return changed;
}

// Every port something holds now, from one process listing and the socket
// tables: mentioned after "LISTEN:" on a command line, or listened on (TCP)
// or bound (UDP) by any socket.
struct ports_in_use {
  std::set<std::string> mentioned;
  std::set<std::uint16_t> tcp, udp;
  bool holds(const std::string& port, const std::string& protocol) const {
    // A mention holds the port whatever the protocol, so a port named after LISTEN: on any command
    // line counts as held for TCP and UDP rows alike. Text that does not parse as a port can be
    // held only by a mention.
    if (mentioned.count(port)) return true;
    std::optional<std::uint16_t> p = parse_port_text(port);
    if (!p) return false;
    // Any protocol other than UDP is checked against the TCP listeners.
    return (protocol == kProtocolUdp ? udp : tcp).count(*p) > 0;
  }
};

// One scan per preview or apply, whatever the number of rows, so every row is judged against the
// same picture of the host.
ports_in_use find_ports_in_use() {
  ports_in_use in_use;
  for (const process_entry& p : scan_processes())
    for (std::string_view port : mentioned_ports(p.command_line)) in_use.mentioned.emplace(port);
  for (const socket_entry& e : read_socket_table(socket_protocol::tcp))
    if (e.state == kTcpListen) in_use.tcp.insert(e.local_port);
  for (const socket_entry& e : read_socket_table(socket_protocol::udp))
    in_use.udp.insert(e.local_port);
  return in_use;
}

// Rebuilds the create request a row stands for: the four core fields, plus each optional member
// that a request may set and that has a text member, copied by member name.
forwarding_spec spec_of(const stored_forwarding& f) {
  forwarding_spec spec{f.local_port, f.info.remote_host, f.info.remote_port, f.info.protocol};
  for (const field_description& d : forwarding_fields())
    if (d.optional && d.from_request && d.text) spec.optional[d.member] = f.info.*d.text;
  return spec;
}

// A file's text as rows; the failure when it is not an export's shape.
std::optional<std::string> read_document(const std::string& text, config_contents& contents) {
  // A parse failure is passed on as is. A document that parses but lacks an object with a
  // forwardings array gets its own message. Callers use `contents` only when nullopt comes back.
  contents = parse_config_text(text);
  if (contents.failure) return *contents.failure;
  if (!contents.shaped) return std::string("不是 portfwd 导出的文件 (需要一个带 forwardings 数组的对象)");
  return std::nullopt;
}

// One row of a file against the table and the host, as a create of it
// would find them: refused (with its code and reason: what a create
// refuses, or a port the file already had), the table's forwarding of the
// port, or the port held by another program.  `seen`: the file's ports so
// far.
struct row_verdict {
  std::optional<refusal> refused;
  const forwarding_info* current = nullptr;
  bool port_held = false;
};

row_verdict judge_row(const stored_forwarding& f, const forwarding_table& table,
                      const ports_in_use& in_use, std::set<std::string>& seen) {
  row_verdict v;
  // The port enters `seen` before any other check, so even a first row that is refused makes every
  // later row with that port a duplicate_port. For example, ports 8080, 8080 give a normal
  // judgement, then a refusal.
  if (!seen.insert(f.local_port).second) {
    v.refused = refusal{"duplicate_port", "", "文件中前面已有端口 " + f.local_port + " 的转发"};
    return v;
  }
  // check_request gets no existing record, as for a create. A refusal found before the lookup wins
  // over one found at launch. The stored reason is the refusal's reason, or its message when the
  // reason is empty.
  checked_request c = check_request(spec_of(f), nullptr, "启动转发失败: " + f.local_port);
  if (std::optional<refusal> r = c.before_lookup ? c.before_lookup : c.at_launch) {
    v.refused = refusal{r->code, "", r->reason.empty() ? r->message : r->reason};
    return v;
  }
  v.current = table.find(f.local_port);
  // port_held is looked at only when the table has no forwarding on the port. A port the table
  // already has is judged by comparing records, since its own relay may be what holds it.
  v.port_held = !v.current && in_use.holds(f.local_port, f.info.protocol);
  return v;
}

}  // namespace

std::string export_document() {
  bool from_last_view = false;
  // from_last_view is passed in and not read afterwards.
  return render_config_document(*table_for_reading(from_last_view));
}

import_preview preview_import(const std::string& document) {
  import_preview preview;
  config_contents contents;
  if (std::optional<std::string> failure = read_document(document, contents)) {
    preview.failure = *failure;
    return preview;
  }
  preview.readable = true;
  bool from_last_view = false;
  // The shared_ptr keeps the view alive for the whole loop, because `current` points into it.
  std::shared_ptr<const forwarding_table> shared = table_for_reading(from_last_view);
  const forwarding_table& table = *shared;
  ports_in_use in_use = find_ports_in_use();
  std::set<std::string> seen;
  for (const stored_forwarding& f : contents.forwardings) {
    const forwarding_info& info = f.info;
    nlohmann::ordered_json entry;
    entry["local_port"] = f.local_port;
    nlohmann::ordered_json record = record_to_json(info);
    for (auto& [k, v] : record.items())
      if (k != "latency" && k != "traffic_in_total" && k != "traffic_out_total") entry[k] = v;
    row_verdict v = judge_row(f, table, in_use, seen);
    const forwarding_info* current = v.current;
    std::string kind = "new", reason, code;
    std::vector<std::string> changes;
    // An invalid row wins over everything else. A row in the table is conflict (another relay),
    // changed (labels or status) or same. Only a port missing from the table can be port_in_use,
    // and anything left is new. For example, port 9000 not in the table but listened on by some
    // TCP socket gives conflict with port_in_use.
    if (v.refused) {
      kind = "invalid";
      code = v.refused->code;
      reason = v.refused->reason;
    } else if (current) {
      if (!same_relay(*current, info)) {
        kind = "conflict";
        code = "port_in_table";
        reason = "表中已有端口 " + f.local_port + " 的转发: " + current->protocol + " -> " +
                 current->remote_host + ":" + current->remote_port;
      } else if (!(changes = other_changes(*current, info)).empty()) {
        kind = "changed";
      } else {
        kind = "same";
      }
    } else if (v.port_held) {
      kind = "conflict";
      code = "port_in_use";
      reason = "端口 " + f.local_port + " 已经被占用";
    }
    entry["kind"] = kind;
    if (!reason.empty()) entry["reason"] = reason;
    if (!code.empty()) entry["reason_code"] = code;
    if (!changes.empty()) entry["changes"] = changes;
    preview.items.push_back(std::move(entry));
  }
  return preview;
}

namespace {

nlohmann::ordered_json change_of(const std::string& from, const std::string& to) {
  nlohmann::ordered_json c;
  c["from"] = from;
  c["to"] = to;
  return c;
}

// The members a client sets in which the table's record and the file's
// differ, the relay's first: {member: {"from", "to"}}.
nlohmann::ordered_json differences(const forwarding_info& now, const forwarding_info& file) {
  // Starts as an empty object, so the planner's changes.empty() means nothing differs. Compared
  // are the text members a request sets, plus status. Ports are normalised before comparing, but
  // "from" and "to" keep the raw text.
  nlohmann::ordered_json changes = nlohmann::ordered_json::object();
  for (const field_description& f : forwarding_fields()) {
    if (!f.text || !(f.from_request || f.kind == field_kind::status)) continue;
    std::string a = now.*f.text, b = file.*f.text;
    if (f.kind == field_kind::port) {
      a = convert_port_text(a);
      b = convert_port_text(b);
    }
    if (a != b) changes[f.member] = change_of(now.*f.text, file.*f.text);
  }
  return changes;
}

struct planned_row {
  nlohmann::ordered_json row;
  std::string action;
  // `file` points into the parsed contents, which outlive the plan.
  const stored_forwarding* file = nullptr;  // null for a prune's delete
};

nlohmann::ordered_json outcome_row(const planned_row& p, const operation_outcome& o) {
  nlohmann::ordered_json r;
  r["local_port"] = p.row["local_port"];
  r["action"] = p.action;
  r["status"] = o.success ? "success" : "error";
  r["message"] = o.message;
  if (!o.reason.empty()) r["reason"] = o.reason;
  if (!o.reason_code.empty()) r["reason_code"] = o.reason_code;
  if (!o.save_failure.empty()) r["warning"] = "保存配置失败: " + o.save_failure;
  return r;
}

operation_outcome plain_outcome(bool success, std::string message, std::string reason = {},
                                std::string code = {}) {
  operation_outcome o;
  o.success = success;
  o.message = std::move(message);
  o.reason = std::move(reason);
  o.reason_code = std::move(code);
  return o;
}

// Runs one row that is not a create, through the page's operations.
operation_outcome carry_out(const planned_row& p, const change_origin& origin) {
  const std::string port = p.row["local_port"].get<std::string>();
  // With no "changes" the reference binds to a null json, whose contains() is false.
  const nlohmann::ordered_json& changes = p.row.contains("changes") ? p.row["changes"]
                                                                       : nlohmann::ordered_json();
  // Prune deletes have no file row, so for them wants_stopped is false.
  bool wants_stopped = p.file && p.file->info.status == kStatusStopped;
  bool status_changes = changes.contains("status");
  if (p.action == "update") {
    operation_outcome o = update_forwarding(port, spec_of(*p.file), origin);
    // The stop runs only after a successful update, and its outcome then stands for the whole row.
    if (o.success && wants_stopped) o = stop_forwarding(port, origin);
    return o;
  }
  if (p.action == "annotate") {
    operation_outcome o = annotate_forwarding(port, p.file->info.name, p.file->info.note, origin);
    // Status is touched only when it differs, toward whatever the file says.
    if (o.success && status_changes)
      o = wants_stopped ? stop_forwarding(port, origin) : resume_forwarding(port, origin);
    return o;
  }
  if (p.action == "stop") return stop_forwarding(port, origin);
  if (p.action == "resume") return resume_forwarding(port, origin);
  if (p.action == "delete") return delete_forwarding(port, origin);
  if (p.action == "same") return plain_outcome(true, "端口 " + port + " 无需修改");
  // Only refused rows reach this line; their reason and code are copied from the plan row.
  return plain_outcome(false, "端口 " + port + " 没有应用",
                       p.row.value("reason", std::string()), p.row.value("reason_code", ""));
}

}  // namespace

apply_answer apply_document(const apply_request& request, const change_origin& origin) {
  apply_answer answer;
  config_contents contents;
  if (std::optional<std::string> failure = read_document(request.document, contents)) {
    answer.failure = *failure;
    return answer;
  }
  answer.readable = true;
  // The plan, against the table as it is now and the ports held now.
  std::vector<planned_row> plan;
  {
    // The view and the port scan go out of scope before any operation runs.
    bool from_last_view = false;
    std::shared_ptr<const forwarding_table> shared = table_for_reading(from_last_view);
    const forwarding_table& table = *shared;
    ports_in_use in_use = find_ports_in_use();
    std::set<std::string> seen;
    for (const stored_forwarding& f : contents.forwardings) {
      planned_row p;
      p.file = &f;
      p.row["local_port"] = f.local_port;
      row_verdict v = judge_row(f, table, in_use, seen);
      const forwarding_info* current = v.current;
      auto refuse = [&](const std::string& code, const std::string& reason) {
        p.action = "refused";
        p.row["reason"] = reason;
        p.row["reason_code"] = code;
      };
      if (v.refused) {
        refuse(v.refused->code, v.refused->reason);
      } else if (current) {
        nlohmann::ordered_json changes = differences(*current, f.info);
        bool relay_changes = !same_relay(*current, f.info);
        bool label_changes = changes.contains("name") || changes.contains("note");
        // Example: same relay, only the status differs, so stop or resume follows the file. If the
        // name differs too, annotate handles both.
        if (changes.empty())
          p.action = "same";
        else if (relay_changes)
          p.action = "update";
        else if (label_changes)
          p.action = "annotate";
        else
          p.action = f.info.status == kStatusStopped ? "stop" : "resume";
        if (!changes.empty()) p.row["changes"] = changes;
      } else if (v.port_held) {
        refuse("port_in_use", "端口 " + f.local_port + " 已经被占用");
      } else {
        p.action = "create";
      }
      p.row["action"] = p.action;
      plan.push_back(std::move(p));
    }
    // The ports of refused and duplicate rows are in `seen` as well, so pruning never deletes a
    // table forwarding whose port the document lists.
    if (request.prune) {
      for (const std::string& key : table.keys())
        if (!seen.count(key)) {
          planned_row p;
          p.row["local_port"] = key;
          p.action = "delete";
          p.row["action"] = p.action;
          plan.push_back(std::move(p));
        }
    }
  }
  for (const planned_row& p : plan) answer.plan.push_back(p.row);
  // A dry run returns only the plan; outcomes and table stay empty.
  if (request.dry_run) return answer;
  // Carried out in plan order, each run of creates at once.
  for (size_t k = 0; k < plan.size();) {
    if (plan[k].action != "create") {
      answer.outcomes.push_back(outcome_row(plan[k], carry_out(plan[k], origin)));
      ++k;
      continue;
    }
    std::vector<create_item> items;
    size_t end = k;
    while (end < plan.size() && plan[end].action == "create") {
      // The flag starts the relay unless the file says stopped.
      items.push_back({spec_of(*plan[end].file), plan[end].file->info.status != kStatusStopped});
      ++end;
    }
    std::vector<operation_outcome> made = create_forwardings(items, origin);
    // made[i] is paired with plan[k + i]. Example: create, create, update, create gives a batch of
    // two, the update alone, then a batch of one.
    for (size_t i = 0; i < made.size(); ++i)
      answer.outcomes.push_back(outcome_row(plan[k + i], made[i]));
    k = end;
  }
  // A fresh snapshot taken after every row, so it shows each row that succeeded.
  answer.table = table_to_json(table_snapshot());
  return answer;
}

}  // namespace service
}  // namespace portfwd
