// Ending relays that the program no longer serves: the shutdown's cleanup of
// every known forwarding, and the startup sweep of relays a crashed run left
// behind.
#pragma once

#include <set>
#include <string>

#include "state/forwarding_table.h"

namespace portfwd {

// Ends every process of every port of running_socats (relays and their
// connection processes) in one batch with one shared grace wait.  Console:
// for each key in table order, the line of the relay a walk over the listing
// would end first, then "已清理所有 socat 进程"; the other processes end
// quietly.  Relays carrying this instance's mark whose ports are not in the
// table (removed from config.json by hand) are ended too, each with
// "结束无主的 socat 进程: {port}, PID: {pid}"; another instance's never.  A relay that may not be
// signalled does not stop the others; the first such failure is thrown at the end instead of the
// closing line. Changes neither the table nor config.json.
void cleanup_all_socats() REQUIRES(table_lock);

// Ends every relay that carries this instance's mark (started from this
// working directory) and serves a port none of `stored_ports` has: a relay
// whose forwarding was never saved because the program was killed while
// starting it.  One line each: "结束无主的 socat 进程: {port}, PID: {pid}".
void end_orphan_relays(const std::set<std::string>& stored_ports);

// What startup clears before the restore, under table_lock: the temporary
// files of interrupted saves, and the orphan relays of this directory (when
// config.json reads whole, so that no stored port is mistaken for one).
void clear_leftovers_of_earlier_runs() EXCLUDES(table_lock);

}  // namespace portfwd
