// The control page: it reads the rows the server rendered, then keeps them
// live by polling, and drives the operations.  Everything it shows of a
// forwarding comes from the routes of the server; the page keeps only what
// it measures itself (rates between two polls) and its view (sort, filter,
// selection), the view in its URL.
import { changeSummary, expandRange, formatBytes, formatRate, formatTime, forwardingFields, parseRange,
         readViewState, statusText, summaryText, writeViewState } from "./format.mjs";
import { getJSON, onAnswer, post, session_gone } from "./api.mjs";
import { compactBytes, drawChart } from "./charts.mjs";
import { createTable, setText } from "./table.mjs";
import { confirmAction, forwardingErrors, openDialog, previewImport, showDetails,
         showFieldErrors } from "./dialogs.mjs";

// The page's data, one JSON document in the template: the server's
// description of a forwarding's fields (members, limits) and the rows as it
// had them.
const pageData = JSON.parse(document.getElementById("page-data").textContent);
const description = pageData.fields;
const members = description.map((d) => d.member);
const optionalMembers = description.filter((d) => d.optional).map((d) => d.member);

const WINDOW_MS = 5 * 60 * 1000;  // the host charts show the last 5 minutes
const EPHEMERAL = [32768, 60999];  // Linux's default ip_local_port_range
const $ = (id) => document.getElementById(id);

// ---------------------------------------------------------------- state
let table = {};           // the last running_socats seen
let order = [];           // its keys in table order
let health = {};          // port -> the last /forwarding_health member
let trafficText = {};     // port -> {in, out} as the server formats them
let trafficSeen = {};     // port -> whether the last traffic report had it
let rates = {};           // port -> recent per-minute rates from the server
let liveRate = {};        // port -> the rate between the last two traffic polls
let lastTotals = {};      // port -> {t, in, out}
const view = readViewState(location.search);

// ---------------------------------------------------------------- notices
// One notice at a time: a new one replaces the last.  Successes fade after
// 6 s; errors and warnings stay until closed or replaced.
const noticeArea = $("notice-area");
let noticeTimer = null;
function showNotice(kind, message, detail) {
  clearTimeout(noticeTimer);
  noticeArea.replaceChildren();
  if (!message) return;
  const n = document.createElement("div");
  n.className = "notice " + kind;
  n.id = "notice";
  n.setAttribute("role", kind === "error" ? "alert" : "status");
  const text = document.createElement("span");
  text.className = "text";
  text.textContent = message;
  n.appendChild(text);
  if (detail) {
    const reason = document.createElement("span");
    reason.className = "reason";
    reason.textContent = detail;
    n.appendChild(reason);
  }
  const close = document.createElement("button");
  close.type = "button";
  close.className = "close";
  close.textContent = "×";
  close.setAttribute("aria-label", "关闭提示");
  close.addEventListener("click", clearNotice);
  n.appendChild(close);
  noticeArea.appendChild(n);
  if (kind === "success") noticeTimer = setTimeout(clearNotice, 6000);
}
function clearNotice() { clearTimeout(noticeTimer); noticeArea.replaceChildren(); }
function noticeFor(reply) {
  if (reply.status !== "success") return showNotice("error", reply.message || "出错了", reply.reason);
  if (reply.warning) return showNotice("warning", reply.message || "完成", reply.warning);
  showNotice("success", reply.message || "完成");
}

// ---------------------------------------------------------------- table
const tbody = $("rows");
const rows = createTable(tbody, {
  edit: (port) => openEdit(port),
  toggle: (port) => table[port] && table[port].status === "stopped"
    ? operate("/resume_forwarding", { local_port: port })
    : operate("/stop_forwarding", { local_port: port }),
  check: (port) => operate("/check_status", { local_port: port }),
  remove: async (port) => {
    if (await confirmAction("删除转发", ["端口 " + port + describe(port)], "删除"))
      await operate("/delete_forwarding", { local_port: port });
  },
  revive: async (port) => {
    const reply = await operate("/stop_forwarding", { local_port: port });
    if (reply.status === "success") await operate("/resume_forwarding", { local_port: port });
  },
  detail: (port) => table[port] && showDetails(port, table[port]),
  copy: async (port) => {
    const text = table[port].remote_host + ":" + table[port].remote_port;
    try {
      await copyText(text);
      showNotice("success", "已复制 " + text);
    } catch (e) {
      showNotice("error", "复制失败: " + e.message);
    }
  },
  selected: () => updateBulkBar(),
});

function describe(port) {
  const info = table[port];
  return info ? "（" + info.protocol + " → " + info.remote_host + ":" + info.remote_port +
                (info.name ? "，" + info.name : "") + "）" : "";
}

function extras(port) {
  return { health: health[port], trafficSeen: trafficSeen[port], trafficText: trafficText[port],
           rates: rates[port], liveRate: liveRate[port] };
}

function render(view_, keys) {
  if (view_) {
    table = view_;
    order = keys && keys.length === Object.keys(view_).length ? keys : Object.keys(view_);
  }
  const { shown, gone } = rows.render(table, order, view, extras);
  const running = order.filter((p) => table[p].status === "running").length;
  setText($("summary"), summaryText(order.length, running, gone));
  $("no-match").hidden = !(order.length && !shown.length);
  updateBulkBar();
}

async function operate(path, fields) {
  clearNotice();
  const reply = await post(path, fields);
  if (reply.running_socats) render(reply.running_socats, reply.order);
  noticeFor(reply);
  refreshChanges();
  return reply;
}

async function copyText(text) {
  if (navigator.clipboard && window.isSecureContext) return navigator.clipboard.writeText(text);
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.className = "visually-hidden";
  document.body.appendChild(area);
  area.select();
  const ok = document.execCommand && document.execCommand("copy");
  area.remove();
  if (!ok) throw new Error("浏览器不允许复制");
}

// ---------------------------------------------------------------- sort, filter
const headers = document.querySelectorAll("#forwardings th[data-sort]");
function applyView() {
  for (const th of headers) {
    if (th.dataset.sort === view.sort) th.setAttribute("aria-sort", view.dir > 0 ? "ascending" : "descending");
    else th.removeAttribute("aria-sort");
  }
  $("sort-select").value = view.sort ? view.sort + ":" + view.dir : "";
  if ($("filter").value !== view.filter) $("filter").value = view.filter;
  history.replaceState(null, "", location.pathname + writeViewState(view));
  render();
}
for (const th of headers) {
  th.querySelector("button").addEventListener("click", () => {
    // Each click: ascending, descending, back to the table order.
    if (view.sort !== th.dataset.sort) { view.sort = th.dataset.sort; view.dir = 1; }
    else if (view.dir > 0) view.dir = -1;
    else { view.sort = ""; view.dir = 1; }
    applyView();
  });
}
$("sort-select").addEventListener("change", (ev) => {
  const [key, dir] = ev.target.value.split(":");
  view.sort = key || "";
  view.dir = Number(dir) === -1 ? -1 : 1;
  applyView();
});
$("filter").addEventListener("input", (ev) => { view.filter = ev.target.value.trim(); applyView(); });

// ---------------------------------------------------------------- bulk
const bulkBar = $("bulk");
const selectAll = $("select-all");
function visiblePorts() { return order.filter((p) => !rows.rows.get(p)?.tr.hidden); }
function updateBulkBar() {
  for (const p of [...rows.selected]) if (!(p in table)) rows.selected.delete(p);
  const n = rows.selected.size;
  setText($("bulk-count"), n ? "已选 " + n + " 条" : "未选择");
  for (const b of bulkBar.querySelectorAll("button[data-bulk]")) b.disabled = n === 0;
  const visible = visiblePorts();
  selectAll.checked = visible.length > 0 && visible.every((p) => rows.selected.has(p));
  selectAll.indeterminate = !selectAll.checked && visible.some((p) => rows.selected.has(p));
}
selectAll.addEventListener("change", () => {
  // Select all: the rows the filter shows.
  for (const p of visiblePorts()) {
    if (selectAll.checked) rows.selected.add(p); else rows.selected.delete(p);
  }
  render();
});

// Runs `items` one at a time with a progress display; the outcome of each
// is listed in one notice at the end.
async function runBatch(label, items, run) {
  const progress = $("progress");
  const bar = progress.querySelector("progress");
  progress.hidden = false;
  bar.max = items.length;
  const lines = [];
  let ok = 0;
  for (let i = 0; i < items.length; i++) {
    bar.value = i;
    setText(progress.querySelector(".progress-text"), label + " " + (i + 1) + "/" + items.length + " …");
    const { name, reply } = await run(items[i]);
    if (reply.status === "success") ok++;
    lines.push(name + "：" + (reply.status === "success" ? "成功" : reply.message +
                             (reply.reason ? "（" + reply.reason + "）" : "")));
    if (reply.running_socats) render(reply.running_socats, reply.order);
  }
  bar.value = items.length;
  progress.hidden = true;
  const failed = items.length - ok;
  showNotice(failed ? "error" : "success",
             label + "完成：" + ok + " 条成功" + (failed ? "，" + failed + " 条失败" : ""),
             lines.join("\n"));
  refreshChanges();
  return ok;
}

for (const b of bulkBar.querySelectorAll("button[data-bulk]")) {
  b.addEventListener("click", async () => {
    const ports = order.filter((p) => rows.selected.has(p));
    if (!ports.length) return showNotice("error", "没有选择任何转发");
    const what = b.dataset.bulk;
    const words = { stop: "停止", resume: "恢复", delete: "删除" }[what];
    if (!(await confirmAction(words + " " + ports.length + " 条转发", ports.map((p) => "端口 " + p + describe(p)),
                              words)))
      return;
    clearNotice();
    await runBatch(words, ports, async (port) => ({
      name: port, reply: await post("/" + what + "_forwarding", { local_port: port }) }));
    if (what === "delete") rows.selected.clear();
    updateBulkBar();
  });
}

// ---------------------------------------------------------------- create
const createForm = $("create-form");
const hint = $("create-hint");
function updateHint() {
  const range = parseRange(createForm.elements.local_port.value.trim());
  let text = "";
  if (range && range[0] <= EPHEMERAL[1] && range[1] >= EPHEMERAL[0])
    text = "提示：本地端口位于系统的临时端口范围 (" + EPHEMERAL[0] + "–" + EPHEMERAL[1] +
           ")，可能与本机对外的连接冲突而无法监听；建议选择此范围之外的端口。";
  hint.hidden = !text;
  setText(hint, text);
}
createForm.elements.local_port.addEventListener("input", updateHint);
createForm.addEventListener("submit", async (ev) => {
  ev.preventDefault();
  clearNotice();
  if (!showFieldErrors(createForm, forwardingErrors(createForm, { allowRange: true, description })))
    return;
  const f = createForm.elements;
  const base = forwardingFields(Object.fromEntries(
    members.filter((m) => m !== "local_port" && m !== "remote_port").map((m) => [m, f[m].value])),
    description);
  for (const k of optionalMembers) if (!base[k]) delete base[k];
  const submit = createForm.querySelector("button[type=submit]");
  submit.disabled = true;
  try {
    const ports = expandRange(f.local_port.value.trim(), f.remote_port.value.trim());
    if (ports.length === 1) {
      const reply = await operate("/create_forwarding", { ...base, ...ports[0] });
      if (reply.status === "success") { createForm.reset(); updateHint(); rows.highlight(ports[0].local_port); }
      return;
    }
    // A range: one create per port; the ports that worked stay, and the
    // ones that failed are named with their reasons.
    const ok = await runBatch("创建", ports, async (p) => ({
      name: p.local_port, reply: await post("/create_forwarding", { ...base, ...p }) }));
    if (ok === ports.length) { createForm.reset(); updateHint(); }
    rows.highlight(ports[0].local_port);
  } finally {
    submit.disabled = false;
  }
});

// ---------------------------------------------------------------- edit
const editDialog = $("edit-dialog");
const editForm = $("edit-form");
const editError = $("edit-error");
function showEditError(message, reason) {
  editError.hidden = !message;
  editError.querySelector(".text").textContent = message || "";
  editError.querySelector(".reason").textContent = reason || "";
}
function openEdit(port) {
  const info = table[port];
  if (!info) return;
  showEditError("");
  const f = editForm.elements;
  f.local_port_original.value = port;
  f.local_port.value = port;
  f.protocol.value = info.protocol === "udp" ? "udp" : "tcp";
  f.remote_host.value = info.remote_host;
  f.remote_port.value = info.remote_port;
  for (const k of optionalMembers) f[k].value = info[k] || "";
  showFieldErrors(editForm, Object.fromEntries(
    Object.keys(forwardingErrors(editForm, { allowRange: false, description })).map((k) => [k, ""])));
  openDialog(editDialog);
  f.local_port.focus();
}
$("edit-cancel").addEventListener("click", () => editDialog.close());
editForm.addEventListener("submit", async (ev) => {
  ev.preventDefault();
  if (!showFieldErrors(editForm, forwardingErrors(editForm, { allowRange: false, description })))
    return;
  const f = editForm.elements;
  const fields = forwardingFields(Object.fromEntries(members.map((n) => [n, f[n].value])),
                                  description);
  fields.local_port_original = f.local_port_original.value;
  const save = $("edit-save");
  save.disabled = true;
  showEditError("");
  clearNotice();
  const reply = await post("/update_forwarding", fields);
  save.disabled = false;
  if (reply.running_socats) render(reply.running_socats, reply.order);
  if (reply.status === "success") {
    editDialog.close();
    noticeFor(reply);
    rows.highlight(fields.local_port);
    refreshChanges();
  } else {
    showEditError(reply.message || "更新失败", reply.reason);  // the dialog stays open
  }
});

// ---------------------------------------------------------------- import
$("import-file").addEventListener("change", async (ev) => {
  const file = ev.target.files[0];
  ev.target.value = "";
  if (!file) return;
  clearNotice();
  const text = await file.text();
  const preview = await post("/import_preview", { document: text });
  if (preview.status !== "success") return noticeFor(preview);
  if (!preview.items.length) return showNotice("error", "导入失败: 文件里没有转发");
  const chosen = await previewImport(preview.items);
  if (!chosen || !chosen.length) return;
  await runBatch("导入", chosen, async (item) => {
    const fields = forwardingFields(item, description);
    for (const k of optionalMembers)
      if (fields[k] === undefined || fields[k] === "") delete fields[k];
    let reply;
    if (item.kind === "changed") {
      // Only the labels or the status differ: nothing is restarted for the
      // labels.
      reply = await post("/annotate_forwarding", { local_port: fields.local_port,
                                                   name: item.name || "", note: item.note || "" });
      const now = table[String(item.local_port)];
      if (reply.status === "success" && now && now.status !== item.status)
        reply = await post(item.status === "stopped" ? "/stop_forwarding" : "/resume_forwarding",
                           { local_port: fields.local_port });
      return { name: String(item.local_port), reply };
    }
    if (item.kind === "conflict") {
      reply = await post("/update_forwarding", { ...fields, local_port_original: fields.local_port });
    } else {
      reply = await post("/create_forwarding", fields);
    }
    if (reply.status === "success" && item.status === "stopped")
      reply = await post("/stop_forwarding", { local_port: fields.local_port });
    return { name: String(item.local_port), reply };
  });
});
$("import-button").addEventListener("click", () => $("import-file").click());

// ---------------------------------------------------------------- live data
// Polls that fail for 6 s turn on the offline banner and grey the live
// figures; the next poll that succeeds turns them off.
let lastSuccess = Date.now();
onAnswer((ok) => {
  if (ok) lastSuccess = Date.now();
  const stale = Date.now() - lastSuccess > 6000;
  $("offline").hidden = !stale;
  document.body.classList.toggle("stale", stale);
});
function poll(fn) { return fn().catch((e) => { if (e instanceof session_gone) throw e; }); }

async function refreshList() {
  const reply = await getJSON("/list_forwardings");
  if (reply.status !== "success") return;
  render(reply.running_socats, reply.order);
  $("reloading").hidden = !reply.reloading;
  const failure = $("load-failure");
  const note = reply.load_failure;
  failure.hidden = !note;
  if (note) setText(failure, note.message + (note.kept_as ? "。原文件已保留为 " + note.kept_as : "") +
                             "。修正 config.json 后刷新本页即可重新加载。");
  const h = await getJSON("/forwarding_health");
  if (h.status === "success") { health = h.forwarding_health; render(); }
}

async function refreshTraffic() {
  const reply = await getJSON("/forwarding_traffic");
  if (reply.status !== "success") return;
  for (const port of order) trafficSeen[port] = port in reply.traffic_data;
  for (const [port, d] of Object.entries(reply.traffic_data))
    trafficText[port] = { in: d.traffic_in_total, out: d.traffic_out_total };
  const list = await getJSON("/list_forwardings");
  if (list.status !== "success") return;
  const now = Date.now();
  for (const [port, info] of Object.entries(list.running_socats)) {
    const prev = lastTotals[port];
    const cur = { t: now, in: info.traffic_in_total || 0, out: info.traffic_out_total || 0 };
    if (prev && now > prev.t)
      liveRate[port] = Math.max(0, cur.in - prev.in + cur.out - prev.out) / ((now - prev.t) / 1000);
    lastTotals[port] = cur;
  }
  render(list.running_socats, list.order);
}

// The rate sparklines come from the server's history (one rate a minute),
// so they survive a reload of the page.
async function refreshRates() {
  const reply = await getJSON("/traffic_history?minutes=60");
  if (reply.status === "success") { rates = reply.rates; render(); }
}

// Host figures: two charts over the last 5 minutes, with axes.
const hostHistory = [];
let lastNet = null;
function setGauge(id, value) {
  const g = $(id);
  const v = Math.max(0, Math.min(100, value));
  g.querySelector(".arc").setAttribute("stroke-dasharray", (v * 2.639).toFixed(1) + " 263.9");
  setText(g.querySelector(".value"), value.toFixed(1) + "%");
  g.setAttribute("aria-label", (id === "cpu-gauge" ? "CPU 使用率 " : "内存使用率 ") + value.toFixed(1) + "%");
}
function drawHost() {
  const now = Date.now();
  const ticks = [[0, "5 分钟前"], [0.5, "2.5 分钟前"], [1, "现在"]];
  drawChart($("percent-chart"), hostHistory, [
    { id: "line-cpu", colour: "var(--cpu)", width: 2, pick: (p) => p.cpu },
    { id: "line-mem", colour: "var(--mem)", width: 2.5, dash: "6 3", pick: (p) => p.mem },
  ], 100, (v) => Math.round(v) + "%", { windowMs: WINDOW_MS, now, ticks });
  let maxRate = 1024;
  for (const p of hostHistory) maxRate = Math.max(maxRate, p.tx, p.rx);
  drawChart($("net-chart"), hostHistory, [
    { id: "line-tx", colour: "var(--tx)", width: 2, pick: (p) => p.tx },
    { id: "line-rx", colour: "var(--rx)", width: 2.5, dash: "6 3", pick: (p) => p.rx },
  ], maxRate * 1.1, (v) => compactBytes(v) + "/s", { windowMs: WINDOW_MS, now, ticks });
}
async function refreshHost() {
  const s = await getJSON("/system_info");
  const now = Date.now();
  let tx = 0, rx = 0;
  if (lastNet && now > lastNet.t) {
    const secs = (now - lastNet.t) / 1000;
    tx = Math.max(0, s.network_sent - lastNet.sent) / secs;
    rx = Math.max(0, s.network_received - lastNet.received) / secs;
  }
  lastNet = { t: now, sent: s.network_sent, received: s.network_received };
  setGauge("cpu-gauge", s.cpu_usage);
  setGauge("mem-gauge", s.memory_usage);
  setText($("cpu-now"), s.cpu_usage.toFixed(1) + "%");
  setText($("mem-now"), s.memory_usage.toFixed(1) + "%");
  setText($("tx-now"), formatRate(tx));
  setText($("rx-now"), formatRate(rx));
  hostHistory.push({ t: now, cpu: s.cpu_usage, mem: s.memory_usage, tx, rx });
  while (hostHistory.length && now - hostHistory[0].t > WINDOW_MS) hostHistory.shift();
  drawHost();
}

// ---------------------------------------------------------------- changes
const changes = $("changes");
async function refreshChanges() {
  if (!changes.open) return;
  const reply = await getJSON("/changes").catch(() => null);
  if (!reply || reply.status !== "success") return;
  const list = $("changes-list");
  if (!reply.changes.length) {
    list.replaceChildren(Object.assign(document.createElement("li"), { className: "muted", textContent: "还没有修改" }));
    return;
  }
  list.replaceChildren(...reply.changes.map((c) => {
    const li = document.createElement("li");
    li.className = c.outcome === "success" ? "ok" : "bad";
    const when = document.createElement("time");
    when.dateTime = c.time;
    when.textContent = formatTime(Date.parse(c.time) / 1000);
    li.append(when, " ", changeSummary(c));
    return li;
  }));
}
changes.addEventListener("toggle", refreshChanges);

// ---------------------------------------------------------------- start
const initial = pageData.running_socats, initialOrder = pageData.order;
render(initial, initialOrder);
applyView();
drawHost();

poll(refreshHost);
poll(refreshList);
poll(refreshTraffic);
poll(refreshRates);
setInterval(() => poll(refreshList), 3000);
setInterval(() => poll(refreshTraffic), 5000);
setInterval(() => poll(refreshHost), 3000);
setInterval(() => poll(refreshRates), 30000);
window.portfwdPage = { formatBytes, statusText, liveRate };  // for the browser test
