// Restore: rebuilds running_socats from config.json and brings the relays of
// the forwardings stored as running back up.
//
// load_config_from_json takes table_lock itself and holds it throughout, so
// its caller must not hold it.  For every stored port a relay still serving it
// is ended first ("检测到残留进程，清理端口 {port}"; for a UDP port every
// process of the port, since its per-peer processes keep answering); a stored
// "running" forwarding whose relay does not come up is printed as
// "启动 socat 失败: {port}" and set to "stopped".  A failure while reading
// ("加载配置失败: {failure}") skips the rest of the file; what was restored
// before it stays, and the file is kept aside before the next save replaces
// it.  The restore never saves; the refreshes it starts do.
//
// The work is batched: the stored forwardings are taken in rounds of ports
// that cannot be mistaken for one another (a port that repeats starts a new
// round).  A round takes one process listing, ends every leftover relay at
// once with one shared grace wait, starts every launch, shares one 0.5-second
// wait, and checks them all against one more listing.  Console lines are
// printed in file order, as one element at a time would print them.
#pragma once

#include <optional>
#include <string>

#include "state/forwarding_table.h"

namespace portfwd {

void load_config_from_json() EXCLUDES(table_lock);

// A page load's reload: first a last traffic reading and a save of whatever
// the file does not yet hold (changes whose save failed, totals owed).  If
// that save fails the table is kept as it is, with no reload, and the
// answer says why ("保存配置失败: ..."); otherwise load_config_from_json's
// work, and none.  Page loads that come while a reload runs share the next
// one: each is answered by a reload that began after it arrived, so a burst
// of them (several tabs, a benchmark) restarts the relays twice rather than
// once per page load.
std::optional<std::string> reload_config_for_page() EXCLUDES(table_lock);

}  // namespace portfwd
