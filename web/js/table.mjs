// The forwarding table: one row per forwarding, built once and then updated
// cell by cell, so focus and selection survive the polls; rows move only
// when their place changes.  On a phone each row is a compact card (CSS).
import { formatBytes, formatRate, latencyView, matchesFilter, relayGone, sortKeys,
         statusText } from "./format.mjs";
import { newSparkline, sparkline } from "./charts.mjs";

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

export function setText(node, text) { if (node.textContent !== text) node.textContent = text; }

// A forwarding's listen options in a few words ("" for none).
export function optionsText(info) {
  const parts = [];
  if (info.bind_address) parts.push("监听 " + info.bind_address);
  if (info.allow_from) parts.push("来源 " + info.allow_from);
  if (info.max_connections) parts.push("上限 " + info.max_connections);
  return parts.join(" · ");
}

// A row's button.  While its action runs it only says it is busy: a
// disabled button would drop the keyboard focus to the top of the page.
function button(text, cls, label, handler) {
  const b = el("button", cls, text);
  b.type = "button";
  b.setAttribute("aria-label", label);
  b.addEventListener("click", async () => {
    if (b.getAttribute("aria-disabled") === "true") return;
    b.setAttribute("aria-disabled", "true");
    try { await handler(); } finally { b.removeAttribute("aria-disabled"); }
  });
  return b;
}

function cell(tr, label, cls) {
  const td = el("td", cls || "");
  td.dataset.label = label;
  tr.appendChild(td);
  return td;
}

// `actions`: {edit, toggle, check, remove, revive, detail, copy, selected}
// callbacks taking the port (selected: after a checkbox changes).
export function createTable(tbody, actions) {
  const rows = new Map();  // port -> row parts
  const selected = new Set();
  let emptyRow = null;

  function buildRow(port) {
    const r = { tr: el("tr"), shown: "" };
    r.tr.dataset.port = port;
    r.tr.tabIndex = -1;  // focus stays on the row when one of its buttons goes
    const pick = cell(r.tr, "选择", "pick");
    r.check = el("input");
    r.check.type = "checkbox";
    r.check.setAttribute("aria-label", "选择 " + port);
    r.check.addEventListener("change", () => {
      if (r.check.checked) selected.add(port); else selected.delete(port);
      actions.selected();
    });
    pick.appendChild(r.check);
    const portCell = cell(r.tr, "本地端口", "port num");
    r.port = el("span", "port-number", port);
    r.name = el("span", "name");
    r.note = el("span", "note");
    portCell.append(r.port, r.name, r.note);
    r.protocol = cell(r.tr, "协议", "protocol");
    const remoteCell = cell(r.tr, "远程地址", "remote");
    const remote = el("div", "remote-wrap");
    // host:port breaks in the host when it must, never in the port.
    r.remote = el("span", "remote-text");
    r.remoteHost = el("span", "remote-host");
    r.remotePort = el("span", "remote-port");
    r.remote.append(r.remoteHost, r.remotePort);
    r.copy = button("复制", "small copy", "复制 " + port + " 的远程地址", () => actions.copy(port));
    remote.append(r.remote, r.copy);
    r.options = el("span", "options");
    remoteCell.append(remote, r.options);
    const status = cell(r.tr, "状态", "status");
    r.badge = el("span", "badge");
    status.appendChild(r.badge);
    const lat = el("div", "metric");
    r.latency = el("span", "latency");
    r.latencyNote = el("span", "small-note");
    lat.append(r.latency, r.latencyNote);
    cell(r.tr, "延迟", "latency-cell").appendChild(lat);
    const backendCell = cell(r.tr, "后端", "backend-cell");
    r.backend = el("span", "backend", "—");
    r.backendError = el("span", "backend-error");
    backendCell.append(r.backend, r.backendError);
    r.in = cell(r.tr, "读入", "num in");
    r.out = cell(r.tr, "写出", "num out");
    const rate = el("div", "metric");
    r.rate = el("span", "", "—");
    r.rateSpark = newSparkline();
    rate.append(r.rate, r.rateSpark);
    cell(r.tr, "速率", "num rate").appendChild(rate);
    const bar = el("div", "actions");
    // Stop, resume, or, when the relay is gone, bring it back: one button,
    // so a state change never widens the row.
    r.toggle = button("停止", "small toggle", "停止 " + port,
                      () => (r.gone ? actions.revive(port) : actions.toggle(port)));
    bar.append(button("编辑", "small", "编辑 " + port, () => actions.edit(port)),
               r.toggle,
               button("检测", "small", "检测 " + port, () => actions.check(port)),
               button("详情", "small", "详情 " + port, () => actions.detail(port)),
               button("删除", "small danger", "删除 " + port, () => actions.remove(port)));
    cell(r.tr, "操作", "actions-cell").appendChild(bar);
    // A phone's compact card: the forwarding on one line, its figures on
    // another (the cells above are hidden there).
    r.cardHead = cell(r.tr, "转发", "card-head");
    r.cardFigures = cell(r.tr, "数据", "card-figures");
    r.tr.insertBefore(r.cardHead, status);
    r.tr.insertBefore(r.cardFigures, status.nextSibling);
    return r;
  }

  // What a row shows, beside its record, comes from `extra`; a row whose
  // inputs are the ones it shows already is not touched (500 rows a poll).
  function updateRow(r, port, info, extra) {
    const shown = JSON.stringify([info, extra, selected.has(port)]);
    if (shown === r.shown) return;
    r.shown = shown;
    const d = r.tr.dataset;
    if (d.status !== info.status) d.status = info.status;
    setText(r.name, info.name || "");
    r.name.hidden = !info.name;
    // The note is shown, not only on hover: touch cannot hover.
    setText(r.note, info.note || "");
    r.note.hidden = !info.note;
    if (info.note) r.note.title = info.note; else r.note.removeAttribute("title");
    setText(r.protocol, info.protocol);
    setText(r.remoteHost, info.remote_host);
    r.remoteHost.classList.toggle("long", info.remote_host.length > 30);
    setText(r.remotePort, ":" + info.remote_port);
    const options = optionsText(info);
    setText(r.options, options);
    r.options.hidden = !options;
    const gone = relayGone(info, extra.health, extra.trafficSeen);
    const cls = "badge " + (gone ? "gone" : info.status === "running" ? "running" :
                            info.status === "stopped" ? "stopped" : "other");
    if (r.badge.className !== cls) r.badge.className = cls;
    setText(r.badge, gone ? "转发进程已退出" : statusText(info.status));
    r.gone = gone;
    const lat = latencyView(info.latency, info.protocol);
    setText(r.latency, lat.text);
    setText(r.latencyNote, lat.note);
    if (lat.title) r.latency.title = lat.title; else r.latency.removeAttribute("title");
    const h = extra.health;
    if (info.protocol !== "tcp" || !h || (h.backend_ms === null && h.backend_error === null)) {
      setText(r.backend, "—");
      r.backend.className = "backend";
      setText(r.backendError, "");
    } else if (h.backend_ms !== null) {
      setText(r.backend, h.backend_ms < 1 ? "<1 ms" : Math.round(h.backend_ms) + " ms");
      r.backend.className = "backend up";
      setText(r.backendError, "");
    } else {
      setText(r.backend, "不可达");
      r.backend.className = "backend down";
      // Shown, not only on hover: touch cannot hover.
      setText(r.backendError, h.backend_error);
    }
    const text = extra.trafficText;
    setText(r.in, text ? text.in : formatBytes(info.traffic_in_total || 0));
    setText(r.out, text ? text.out : formatBytes(info.traffic_out_total || 0));
    // The figure: between the last two traffic polls; the sparkline: the
    // server's history, one rate a minute.
    const rates = extra.rates || [];
    const now = extra.liveRate !== undefined ? extra.liveRate : rates[rates.length - 1];
    setText(r.rate, now === undefined ? "—" : formatRate(now));
    sparkline(r.rateSpark, rates);
    setText(r.cardHead, port + (info.name ? " " + info.name : "") + " · " + info.protocol + " → " +
                        info.remote_host + ":" + info.remote_port + (info.note ? " · " + info.note : "") +
                        (options ? " · " + options : ""));
    setText(r.cardFigures, "延迟 " + lat.text + (lat.note ? "（" + lat.note + "）" : "") + " · 后端 " +
                           r.backend.textContent + (r.backendError.textContent ? "（" +
                           r.backendError.textContent + "）" : "") + " · 读入 " + r.in.textContent +
                           " · 写出 " + r.out.textContent + " · " + r.rate.textContent);
    const running = info.status === "running";
    setText(r.toggle, gone ? "恢复进程" : running ? "停止" : "恢复");
    // The accessible name starts with the visible text.
    r.toggle.setAttribute("aria-label", gone ? "恢复进程 " + port : (running ? "停止 " : "恢复 ") + port);
    r.toggle.classList.toggle("danger-outline", gone);
    r.check.checked = selected.has(port);
  }

  // Renders the table in `order`, filtered and sorted as `view` says;
  // `extras(port)` gives what the page knows beyond the table.  Returns the
  // ports shown and the number whose relay is gone.
  function render(table, order, view, extras) {
    let gone = 0;
    for (const port of order) {
      const info = table[port];
      const extra = extras(port);
      if (relayGone(info, extra.health, extra.trafficSeen)) gone++;
      const r = rows.get(port) || rows.set(port, buildRow(port)).get(port);
      updateRow(r, port, info, extra);
    }
    for (const [port, r] of rows)
      if (!(port in table)) { r.tr.remove(); rows.delete(port); selected.delete(port); }
    const sortExtra = {};
    for (const port of order) {
      const e = extras(port);
      sortExtra[port] = { backend: e.health ? e.health.backend_ms : null,
                          rate: e.liveRate !== undefined ? e.liveRate : (e.rates || []).slice(-1)[0] || 0 };
    }
    const shown = sortKeys(order, table, view.sort, view.dir, sortExtra)
      .filter((port) => matchesFilter(port, table[port], view.filter));
    const visible = new Set(shown);
    for (const [port, r] of rows) r.tr.hidden = !visible.has(port);
    // Rows move only when their place changes.
    let at = tbody.firstChild;
    for (const port of shown.concat(order.filter((p) => !visible.has(p)))) {
      const tr = rows.get(port).tr;
      while (at && at !== tr && !(at.dataset && rows.has(at.dataset.port))) {
        const next = at.nextSibling; at.remove(); at = next;
      }
      if (at === tr) { at = at.nextSibling; continue; }
      tbody.insertBefore(tr, at);
    }
    while (at) {
      const n = at.nextSibling;
      if (!(at.dataset && rows.has(at.dataset.port))) at.remove();
      at = n;
    }
    if (!order.length) {
      if (!emptyRow) {
        emptyRow = el("tr", "empty-row");
        const td = el("td", "empty", "暂无端口转发");
        td.colSpan = 13;
        emptyRow.appendChild(td);
      }
      if (!emptyRow.parentNode) tbody.appendChild(emptyRow);
    } else if (emptyRow && emptyRow.parentNode) {
      emptyRow.remove();
    }
    return { shown, gone };
  }

  // Marks a row for a moment; `scroll` also brings it into view.
  function highlight(port, { scroll = false } = {}) {
    const r = rows.get(port);
    if (!r) return;
    r.tr.classList.remove("flash");
    void r.tr.offsetWidth;  // restart the animation
    r.tr.classList.add("flash");
    if (scroll) r.tr.scrollIntoView({ block: "nearest", behavior: "smooth" });
  }

  // Puts the keyboard focus on a row (after a delete: the row that took
  // its place), so the next Tab goes on from there.
  function focusRow(port) {
    const r = rows.get(port);
    if (r && !r.tr.hidden) r.tr.focus();
  }

  return { render, highlight, focusRow, rows, selected };
}
