// Restore: rebuilds running_socats from config.json and brings the relays of
// the forwardings stored as running back up.
//
// load_config_from_json takes table_lock itself and holds it throughout, so
// its caller must not hold it.  For every stored port a relay still serving it
// is ended first ("检测到残留进程，清理端口 {port}"); a stored "running"
// forwarding whose relay does not come up is printed as
// "启动 socat 失败: {port}" and set to "stopped".  A failure while reading
// ("加载配置失败: {failure}") skips the rest of the file; what was restored
// before it stays.  The restore never saves; the refreshes it starts do.
//
// The 0.5-second check waits of consecutive launches overlap: relays are
// started one after another and checked together once the last of them has
// had its 0.5 seconds.  Pending checks are finished first wherever the result
// could differ from one element at a time (a port that repeats a pending one,
// a failure midway, the end of the file).
#pragma once

#include "state/forwarding_table.h"

namespace portfwd {

void load_config_from_json() EXCLUDES(table_lock);

}  // namespace portfwd
