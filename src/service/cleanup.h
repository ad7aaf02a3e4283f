// Ending the relays of every known forwarding: the shutdown's cleanup and the
// exit cleanup.
#pragma once

#include "state/forwarding_table.h"

namespace portfwd {

// terminate_socat_process for every key of running_socats in table order,
// then "已清理所有 socat 进程".  A failing key does not stop the others; the
// first failure is rethrown at the end instead of the closing line.  Changes
// neither the table nor config.json.
void cleanup_all_socats() REQUIRES(table_lock);

}  // namespace portfwd
