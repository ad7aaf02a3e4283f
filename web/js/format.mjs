// Pure functions of the page: what text a value is shown as, how the
// server's replies are read, how rows are filtered and sorted, and what the
// page keeps in its URL.  No DOM here, so `node --test` covers them
// (web/test/).

// Bytes as the server formats them (format_bytes): "n B", or two decimals
// of KB, MB, GB (powers of 1024, nothing above GB).
export function formatBytes(n) {
  if (!(n >= 0)) n = 0;
  if (n < 1024) return Math.round(n) + " B";
  if (n < 1048576) return (n / 1024).toFixed(2) + " KB";
  if (n < 1073741824) return (n / 1048576).toFixed(2) + " MB";
  return (n / 1073741824).toFixed(2) + " GB";
}

export function formatRate(bytesPerSecond) {
  return formatBytes(bytesPerSecond) + "/s";
}

export function statusText(status) {
  return status === "running" ? "运行中" : status === "stopped" ? "已停止" : status;
}

// How a stored latency text is shown.  The stored texts keep their words
// ("Checking...", "N/A", "<n>ms"); the page shows its own.  A UDP probe has
// no answer to wait for, so its figure is the probe's own wait, and says so.
export function latencyView(latency, protocol) {
  if (latency === "Checking...") return { text: "检测中…", ms: null, note: "" };
  const m = /^([0-9]+)ms$/.exec(latency || "");
  if (!m) return { text: "—", ms: null, note: "" };
  const ms = Number(m[1]);
  if (protocol === "udp")
    return { text: ms + " ms", ms, note: "探测等待",
             title: "UDP 没有应答可等：这是 nc 探测本身的等待时间，不是延迟" };
  return { text: ms + " ms", ms, note: "" };
}

// The member names of the object `member` in JSON text, in the order they
// stand there.  JSON.parse lists keys that look like numbers (ports) in
// ascending order instead, and the table's order matters.
export function memberOrder(text, member) {
  let depth = 0, i = 0, lastKey = null, target = -1;
  const n = text.length, keys = [];
  while (i < n) {
    const ch = text[i];
    if (ch === '"') {
      let j = i + 1;
      while (j < n && text[j] !== '"') { if (text[j] === "\\") j++; j++; }
      const s = JSON.parse(text.slice(i, j + 1));
      i = j + 1;
      while (i < n && /\s/.test(text[i])) i++;
      if (text[i] === ":") {
        if (depth === target) keys.push(s);
        lastKey = depth === 1 ? s : null;
        i++;
      }
      continue;
    }
    if (ch === "{" || ch === "[") {
      depth++;
      if (ch === "{" && depth === 2 && target === -1 && lastKey === member) target = 2;
    } else if (ch === "}" || ch === "]") {
      if (depth === target) return keys;
      depth--;
    }
    i++;
  }
  return keys;
}

// "8000" or "8000-8009" -> [first, last]; null when it is neither.
export function parseRange(text) {
  const m = /^([0-9]{1,5})(?:-([0-9]{1,5}))?$/.exec(String(text).trim());
  if (!m) return null;
  const a = Number(m[1]), b = m[2] === undefined ? a : Number(m[2]);
  return [a, b];
}

// "8000-8002,8005" -> [[8000, 8002], [8005, 8005]]; null when a piece is
// neither a port nor a range.  (The form keeps the ports of a range that
// failed in this shape.)
export function parsePortList(text) {
  const pieces = String(text).trim().split(",").map((p) => parseRange(p));
  return pieces.length && pieces.every(Boolean) ? pieces : null;
}

function listPorts(pieces) {
  const out = [];
  for (const [a, b] of pieces) for (let p = a; p <= b; p++) out.push(p);
  return out;
}

// Ports -> the shortest list text: runs become ranges.
export function compactPorts(ports) {
  const out = [];
  for (let i = 0; i < ports.length;) {
    let j = i;
    while (j + 1 < ports.length && Number(ports[j + 1]) === Number(ports[j]) + 1) j++;
    out.push(j > i ? ports[i] + "-" + ports[j] : String(ports[i]));
    i = j + 1;
  }
  return out.join(",");
}

const PORT_RULE = "1-65535 的十进制数，不以 0 开头";

function portProblem(text, what) {
  if (!/^[1-9][0-9]{0,4}$/.test(text) || Number(text) > 65535) return what + "须为 " + PORT_RULE;
  return "";
}

// The form's checks, in the page's own words (the browser's bubbles would
// speak the browser's language).  "" when the value is fine.
// The first problem of a list's pieces' ends ("8000-8009, 8080"), "" if none.
function piecesProblem(text, what) {
  for (const piece of text.split(",")) {
    const parts = piece.trim().split("-");
    const bad = portProblem(parts[0], what) || portProblem(parts[parts.length - 1], what);
    if (bad) return bad;
  }
  return "";
}

export const validate = {
  localPort(text) {
    text = String(text).trim();
    if (!text) return "请填写本地端口";
    const pieces = parsePortList(text);
    if (!pieces) return "本地端口须为一个端口（如 8080）或一个范围（如 8000-8009）";
    const bad = piecesProblem(text, "本地端口");
    if (bad) return bad;
    if (pieces.some(([a, b]) => b < a)) return "本地端口范围的结尾小于开头";
    if (listPorts(pieces).length > 100) return "一次最多创建 100 个端口";
    return "";
  },
  remotePort(text, localText) {
    text = String(text).trim();
    if (!text) return "请填写远程端口";
    const pieces = parsePortList(text);
    if (!pieces) return "远程端口须为一个端口，或与本地端口范围同样长的范围";
    const bad = piecesProblem(text, "远程端口");
    if (bad) return bad;
    const local = parsePortList(String(localText || "").trim());
    const count = listPorts(pieces).length;
    if (count !== 1 && (!local || count !== listPorts(local).length))
      return "远程端口范围的长度须与本地端口范围相同";
    return "";
  },
  singlePort(text, what) {
    text = String(text).trim();
    if (!text) return "请填写" + what;
    return portProblem(text, what);
  },
  host(text) {
    text = String(text).trim();
    if (!text) return "请填写远程主机";
    if (text.length > 253) return "远程主机最多 253 个字符";
    if (!/^[A-Za-z0-9._][A-Za-z0-9._-]*$/.test(text))
      return "远程主机只能含字母、数字、点、连字符和下划线，且不以连字符开头";
    return "";
  },
  // A label (name, note) against its field's description from the server.
  label(text, field) {
    const limit = field.max_characters || 0;
    return limit && [...String(text)].length > limit ? field.title + "最多 " + limit + " 个字符" : "";
  },
  bindAddress(text) {
    text = String(text).trim();
    if (!text) return "";
    const parts = text.split(".");
    const ok = parts.length === 4 && parts.every((p) => /^(0|[1-9][0-9]{0,2})$/.test(p) && Number(p) <= 255);
    return ok ? "" : "监听地址须为本机的一个 IPv4 地址，如 192.168.1.10";
  },
  allowFrom(text) {
    text = String(text).trim();
    if (!text) return "";
    const [address, bits, extra] = text.split("/");
    if (extra !== undefined || validate.bindAddress(address) ||
        (bits !== undefined && (!/^(0|[1-9][0-9]?)$/.test(bits) || Number(bits) > 32)))
      return "允许的来源须为一个 IPv4 地址或 CIDR 范围，如 10.0.0.0/8";
    return "";
  },
  maxConnections(text, protocol) {
    text = String(text).trim();
    if (!text) return "";
    if (protocol !== "tcp") return "连接数上限只用于 TCP 转发";
    if (!/^[1-9][0-9]{0,4}$/.test(text) || Number(text) > 10000) return "连接数上限须为 1-10000 的整数";
    return "";
  },
};

// The relay of a forwarding stored as running is gone when the process
// listing finds none (the health poll), or, until that has answered since
// the forwarding last changed, when the traffic report gave it no member.
export function relayGone(info, health, trafficSeen) {
  if (!info || info.status !== "running") return false;
  if (health !== undefined) return health.relay_alive === false;
  return trafficSeen === false;
}

export function summaryText(count, running, gone) {
  let text = "共 " + count + " 条转发，" + (running - gone) + " 条运行中";
  if (gone > 0) text += "，" + gone + " 条的转发进程已退出";
  return text;
}

export function matchesFilter(port, info, filter) {
  if (!filter) return true;
  const hay = [port, info.protocol, info.remote_host + ":" + info.remote_port, info.status,
               statusText(info.status), info.name || "", info.note || ""].join(" ").toLowerCase();
  return hay.indexOf(filter.trim().toLowerCase()) !== -1;
}

// The keys in the order to show: the table's order, or sorted by a column
// (ties keep the table's order).  `extra` gives per port what only the page
// knows: {backend, rate}.
export function sortKeys(order, table, key, dir, extra = {}) {
  if (!key) return order.slice();
  const value = (port) => {
    const info = table[port] || {}, x = extra[port] || {};
    switch (key) {
      case "port": return Number(port);
      case "name": return (info.name || "").toLowerCase();
      case "protocol": return info.protocol || "";
      case "remote": return (info.remote_host || "") + ":" + String(info.remote_port || "").padStart(5, "0");
      case "status": return info.status || "";
      case "latency": { const v = latencyView(info.latency, info.protocol).ms; return v === null ? Infinity : v; }
      case "backend": return x.backend === undefined || x.backend === null ? Infinity : x.backend;
      case "in": return info.traffic_in_total || 0;
      case "out": return info.traffic_out_total || 0;
      case "rate": return x.rate || 0;
      default: return 0;
    }
  };
  const position = new Map(order.map((p, i) => [p, i]));
  return order.slice().sort((a, b) => {
    const va = value(a), vb = value(b);
    if (va < vb) return -dir;
    if (va > vb) return dir;
    return position.get(a) - position.get(b);
  });
}

// Sort and filter live in the URL (?sort=port&dir=-1&q=8080), so a reload
// or a shared link keeps them.
export function readViewState(search) {
  const p = new URLSearchParams(search);
  const dir = Number(p.get("dir"));
  return { sort: p.get("sort") || "", dir: dir === -1 ? -1 : 1, filter: p.get("q") || "" };
}

export function writeViewState(state) {
  const p = new URLSearchParams();
  if (state.sort) { p.set("sort", state.sort); if (state.dir === -1) p.set("dir", "-1"); }
  if (state.filter) p.set("q", state.filter);
  const s = p.toString();
  return s ? "?" + s : "";
}

// The fields an operation on one forwarding sends (create and update): the
// members of the server's description of a forwarding.
export function forwardingFields(values, description) {
  const fields = {};
  for (const { member } of description)
    if (values[member] !== undefined) fields[member] = String(values[member]).trim();
  return fields;
}

// "8100-8104" (or a list of ports and ranges) with its remote side into one
// create per port: one remote port for all, or one for each.
export function expandRange(localText, remoteText) {
  const local = parsePortList(localText), remote = parsePortList(remoteText);
  if (!local || !remote) return [];
  const locals = listPorts(local), remotes = listPorts(remote);
  if (remotes.length !== 1 && remotes.length !== locals.length) return [];
  return locals.map((p, i) => ({ local_port: String(p),
                                 remote_port: String(remotes.length === 1 ? remotes[0] : remotes[i]) }));
}

export function formatTime(seconds) {
  if (seconds === null || seconds === undefined) return "—";
  const d = new Date(seconds * 1000);
  const pad = (n) => String(n).padStart(2, "0");
  return d.getFullYear() + "-" + pad(d.getMonth() + 1) + "-" + pad(d.getDate()) + " " +
         pad(d.getHours()) + ":" + pad(d.getMinutes()) + ":" + pad(d.getSeconds());
}

// One entry of the change history as a line: the operation, its port (and
// where an update moved it), what changed from the old values to the new
// ones, who asked and how it went.  Entries of any age: "fields" and
// "before" may be missing or cut short.
const OPERATION_WORDS = { create_forwarding: "创建", update_forwarding: "修改", stop_forwarding: "停止",
                          resume_forwarding: "恢复", delete_forwarding: "删除", check_status: "检测",
                          annotate_forwarding: "改名称/备注" };
export function changeSummary(entry) {
  const fields = entry && typeof entry.fields === "object" && entry.fields ? entry.fields : {};
  const before = entry && typeof entry.before === "object" && entry.before ? entry.before : null;
  const parts = [OPERATION_WORDS[entry.operation] || String(entry.operation || "?")];
  const port = fields.local_port !== undefined ? String(fields.local_port) : "";
  if (fields.local_port_original !== undefined && String(fields.local_port_original) !== port)
    parts.push(fields.local_port_original + " → " + port);
  else if (port) parts.push(port);
  if (before) {
    const changed = [];
    for (const [k, v] of Object.entries(fields)) {
      if (k === "local_port" || k === "local_port_original" || k === "omitted") continue;
      const old = before[k] === undefined ? "" : String(before[k]);
      if (old !== String(v)) changed.push(k + ": " + (old || "—") + " → " + (String(v) || "—"));
    }
    if (changed.length) parts.push(changed.join("，"));
  }
  const tail = [entry.client, entry.actor ? "令牌 " + entry.actor : "", entry.message].filter((x) => x);
  return parts.join(" ") + (tail.length ? " · " + tail.join(" · ") : "");
}
