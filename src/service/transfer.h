// Moving forwardings between hosts: the export, a file of config.json's
// shape, and the preview of an import, which says for each forwarding of a
// file what applying it would do, without changing anything.  The page then
// applies what the user confirms through the ordinary operations.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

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

}  // namespace service
}  // namespace portfwd
