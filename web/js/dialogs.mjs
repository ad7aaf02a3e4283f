// The page's dialogs and its form checks: a confirmation, the edit dialog,
// a forwarding's details (24-hour chart, daily totals, open connections),
// and the import preview.  Field errors are shown beside their fields, in
// the page's own words, instead of the browser's bubbles.
import { formatBytes, formatTime, validate } from "./format.mjs";
import { drawHistory } from "./charts.mjs";
import { getJSON } from "./api.mjs";

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

export function openDialog(dialog) {
  if (dialog.showModal) dialog.showModal(); else dialog.setAttribute("open", "");
}

// Shows each field's error under it (errors: name -> text; "" clears) and
// focuses the first field in error.  True when there is none.
export function showFieldErrors(form, errors) {
  let first = null;
  for (const [name, message] of Object.entries(errors)) {
    const input = form.elements[name];
    if (!input) continue;
    let slot = form.querySelector(`.field-error[data-for="${name}"]`);
    if (!slot) {
      slot = el("span", "field-error");
      slot.dataset.for = name;
      slot.id = (form.id || "form") + "-" + name + "-error";
      slot.setAttribute("aria-live", "polite");
      input.insertAdjacentElement("afterend", slot);
      input.setAttribute("aria-describedby", slot.id);
    }
    slot.textContent = message;
    slot.hidden = !message;
    input.setAttribute("aria-invalid", message ? "true" : "false");
    if (message && !first) first = input;
  }
  if (first) first.focus();
  return !first;
}

// The checks of a forwarding's fields, as one form has them; `description`
// is the server's description of the fields (their limits).
export function forwardingErrors(form, { allowRange, description }) {
  const f = form.elements, value = (n) => (f[n] ? f[n].value : "");
  const protocol = value("protocol");
  const field = (member) => description.find((d) => d.member === member);
  return {
    local_port: allowRange ? validate.localPort(value("local_port"))
                           : validate.singlePort(value("local_port"), "本地端口"),
    remote_host: validate.host(value("remote_host")),
    remote_port: allowRange ? validate.remotePort(value("remote_port"), value("local_port"))
                            : validate.singlePort(value("remote_port"), "远程端口"),
    name: validate.label(value("name"), field("name")),
    note: validate.label(value("note"), field("note")),
    bind_address: validate.bindAddress(value("bind_address")),
    allow_from: validate.allowFrom(value("allow_from")),
    max_connections: validate.maxConnections(value("max_connections"), protocol),
  };
}

// Asks; true when confirmed.  `lines` list what the action will touch.  The
// first focus is on 取消, the choice that changes nothing; `danger: false`
// for a confirmation that destroys nothing.
export function confirmAction(title, lines, confirmText, { danger = true } = {}) {
  const dialog = document.getElementById("confirm-dialog");
  dialog.querySelector("h2").textContent = title;
  const list = dialog.querySelector(".confirm-list");
  list.replaceChildren(...lines.map((l) => el("li", "", l)));
  const ok = dialog.querySelector(".confirm-ok");
  ok.textContent = confirmText;
  ok.classList.toggle("danger-fill", danger);
  openDialog(dialog);
  dialog.querySelector(".confirm-cancel").focus();
  return new Promise((resolve) => {
    const done = (answer) => {
      dialog.removeEventListener("close", onClose);
      ok.removeEventListener("click", onOk);
      resolve(answer);
    };
    const onOk = () => { dialog.close("ok"); };
    const onClose = () => done(dialog.returnValue === "ok");
    dialog.returnValue = "";
    ok.addEventListener("click", onOk);
    dialog.addEventListener("close", onClose);
  });
}

// A forwarding's details: its record, open connections (TCP), the last 24
// hours of its rate and its daily totals.
export async function showDetails(port, info) {
  const dialog = document.getElementById("detail-dialog");
  dialog.querySelector("h2").textContent = "端口 " + port + (info.name ? " · " + info.name : "");
  const facts = dialog.querySelector(".facts");
  const rows = [["协议", info.protocol], ["远程地址", info.remote_host + ":" + info.remote_port],
                ["监听地址", info.bind_address || "全部地址"], ["允许的来源", info.allow_from || "不限"],
                ["连接数上限", info.max_connections || "不限"], ["备注", info.note || "—"]];
  facts.replaceChildren(...rows.flatMap(([k, v]) => [el("dt", "", k), el("dd", "", v)]));
  const conns = dialog.querySelector(".connections");
  const days = dialog.querySelector(".days tbody");
  conns.replaceChildren(el("li", "muted", "读取中…"));
  days.replaceChildren();
  openDialog(dialog);
  const [history, connections] = await Promise.all([
    getJSON("/traffic_history?local_port=" + encodeURIComponent(port)).catch(() => null),
    info.protocol === "tcp"
      ? getJSON("/forwarding_connections?local_port=" + encodeURIComponent(port)).catch(() => null)
      : Promise.resolve(null)]);
  const h = history && history.history;
  drawHistory(dialog.querySelector(".history-chart"), h ? h.minutes : [], h ? h.last_minute : null);
  dialog.querySelector(".history-empty").hidden = !!(h && h.minutes.length);
  if (h && h.days.length)
    days.replaceChildren(...h.days.slice().reverse().map((d) => {
      const tr = el("tr");
      tr.append(el("td", "", d.day), el("td", "num", formatBytes(d.in)), el("td", "num", formatBytes(d.out)));
      return tr;
    }));
  else days.replaceChildren();
  dialog.querySelector(".days-empty").hidden = !!(h && h.days.length);
  if (info.protocol !== "tcp") {
    conns.replaceChildren(el("li", "muted", "UDP 没有连接可列出"));
  } else if (!connections || connections.status !== "success") {
    conns.replaceChildren(el("li", "muted", "无法读取连接"));
  } else if (!connections.connections.length) {
    conns.replaceChildren(el("li", "muted", "没有打开的连接"));
  } else {
    conns.replaceChildren(...connections.connections.map((c) =>
      el("li", "", c.client + (c.since ? "，自 " + formatTime(c.since) : ""))));
  }
}

// The import's preview: every forwarding of the file with what applying it
// would do, those that need a decision first (new, then conflicting, then
// changed; the same ones last); the new ones and those that differ from
// the table can be chosen.  Resolves to the chosen items, or null when
// cancelled.
const KIND_ORDER = { new: 0, conflict: 1, changed: 2, invalid: 3, same: 4 };
export function previewImport(items) {
  const dialog = document.getElementById("import-dialog");
  const list = dialog.querySelector("tbody");
  const words = { new: "新的", same: "相同，跳过", changed: "名称、备注或状态不同", conflict: "冲突",
                  invalid: "无效" };
  const sorted = items.map((item, i) => [item, i])
    .sort(([a, i], [b, j]) => ((KIND_ORDER[a.kind] ?? 5) - (KIND_ORDER[b.kind] ?? 5)) || i - j)
    .map(([item]) => item);
  const boxes = [];
  list.replaceChildren(...sorted.map((item) => {
    const tr = el("tr");
    tr.dataset.kind = item.kind;
    const pick = el("td", "pick");
    const box = el("input");
    box.type = "checkbox";
    // A conflict with another program's port cannot be applied; one with the
    // table can replace the forwarding, and a changed name, note or status
    // can be taken over.
    const choosable = item.kind === "new" || item.kind === "changed" ||
                      (item.kind === "conflict" && item.reason_code === "port_in_table");
    box.disabled = !choosable;
    box.checked = item.kind === "new";
    box.setAttribute("aria-label", "导入 " + item.local_port);
    boxes.push([box, item]);
    pick.appendChild(box);
    tr.append(pick, el("td", "kind " + item.kind, words[item.kind] || item.kind),
              el("td", "num port", String(item.local_port)),
              el("td", "target", item.protocol + " → " + item.remote_host + ":" + item.remote_port),
              el("td", "muted why", item.reason || (item.name ? item.name : "")));
    return tr;
  }));
  openDialog(dialog);
  return new Promise((resolve) => {
    const apply = dialog.querySelector(".import-apply");
    const onApply = () => dialog.close("apply");
    const onClose = () => {
      apply.removeEventListener("click", onApply);
      dialog.removeEventListener("close", onClose);
      resolve(dialog.returnValue === "apply" ? boxes.filter(([b]) => b.checked).map(([, i]) => i) : null);
    };
    dialog.returnValue = "";
    apply.addEventListener("click", onApply);
    dialog.addEventListener("close", onClose);
  });
}
