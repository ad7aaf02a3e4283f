// Moving forwardings between hosts: the export, a file of config.json's
// shape; the preview of an import, which says for each forwarding of a file
// what applying it would do, without changing anything; and the apply of a
// document, the plan and its carrying out, which the page's import and
// scripts (POST /apply) share.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "service/change_log.h"
#include "state/forwarding_table.h"

namespace portfwd {
namespace service {

// config.json's document for the table as it is (the last published view
// while another holds the lock).
std::string export_document() EXCLUDES(table_lock);

struct import_preview {
  bool readable = false;
  std::string failure;  // why the file cannot be imported, when not readable
  // One object per element, in file order: the forwarding's fields, and
  // "kind": "new" (not in the table, port free), "same" (in the table as it
  // is), "changed" (in the table with the same relay, but another name, note
  // or status: "changes" lists them), "conflict" (in the table with another
  // relay, code port_in_table; or its port held by something else,
  // port_in_use), or "invalid" (what a create would refuse, with its code;
  // a port the file already had, duplicate_port).  "reason" and
  // "reason_code" say why.  The ports in use come from one process listing
  // and the socket tables, whatever the number of elements.
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
};

import_preview preview_import(const std::string& document) EXCLUDES(table_lock);

// The table as code: a document of the export's shape, planned against the
// table and, unless `dry_run`, carried out.
//
// The plan has one row per forwarding of the document, in file order, then
// (with `prune`) one "delete" per forwarding of the table the document does
// not list, in table order.  A row: "local_port", "action" and, when
// something differs, "changes" ({member: {"from", "to"}}).  Actions:
//   create    not in the table; its relay started unless the file says stopped
//   update    in the table with another relay (protocol, remote side, listen
//             options); stopped afterwards when the file says so
//   annotate  the same relay, another name or note (and maybe status)
//   stop, resume  only the status differs
//   same      nothing differs (a second apply of a document plans only these)
//   delete    (prune) not in the document
//   refused   what a create would refuse, a port held by something else, or
//             a port the file already had: "reason" and "reason_code" say why
// Carried out, each row goes through the operations the page uses (and so
// into the change history), in plan order; a run of creates is made by
// create_forwardings, so a thousand new rows take one launch check, not a
// thousand.  A row that fails changes nothing for itself, and the others go
// on.  "outcomes" then has one object per row: "local_port", "action",
// "status" ("success" or "error"), "message" and, when there is one, "reason",
// "reason_code", "warning" (the save failed).
struct apply_request {
  std::string document;
  bool dry_run = true;
  bool prune = false;
};
struct apply_answer {
  bool readable = false;
  std::string failure;  // why the document cannot be applied, when not readable
  nlohmann::ordered_json plan = nlohmann::ordered_json::array();
  nlohmann::ordered_json outcomes = nlohmann::ordered_json::array();  // carried out only
  nlohmann::ordered_json table;                                        // afterwards, carried out only
};
apply_answer apply_document(const apply_request& request, const change_origin& origin = {})
    EXCLUDES(table_lock);

}  // namespace service
}  // namespace portfwd
