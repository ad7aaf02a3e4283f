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

// The import's preview: the plan of applying the file (POST /apply with a
// dry run), one row per forwarding of the file with what applying it would
// do, those that need a decision first (new, then replacing, then the label
// and status changes; what cannot be imported and the same ones last).  The
// new ones are ticked; those that change a forwarding of the table may be.
// `entries` are the file's forwardings, in the plan's order.  Resolves to the
// indexes chosen, or null when cancelled.
const ACTION_ORDER = { create: 0, update: 1, annotate: 2, stop: 3, resume: 3, refused: 4, same: 5 };
const ACTION_WORDS = { create: "新的", update: "不同，将替换表中的", annotate: "名称或备注不同",
                       stop: "将停止", resume: "将恢复", same: "相同，跳过", refused: "不能导入" };
function changesText(changes) {
  return Object.entries(changes || {}).map(([k, c]) => k + ": " + (c.from || "—") + " → " + (c.to || "—"))
    .join("，");
}
export function previewImport(plan, entries) {
  const dialog = document.getElementById("import-dialog");
  const list = dialog.querySelector("tbody");
  const order = plan.map((row, i) => i)
    .sort((i, j) => ((ACTION_ORDER[plan[i].action] ?? 6) - (ACTION_ORDER[plan[j].action] ?? 6)) || i - j);
  const boxes = [];
  list.replaceChildren(...order.map((i) => {
    const row = plan[i], entry = entries[i] || {};
    const tr = el("tr");
    tr.dataset.action = row.action;
    const pick = el("td", "pick");
    const box = el("input");
    box.type = "checkbox";
    box.disabled = row.action === "same" || row.action === "refused";
    box.checked = row.action === "create";
    box.setAttribute("aria-label", "导入 " + row.local_port);
    boxes.push([box, i]);
    pick.appendChild(box);
    const why = row.reason || changesText(row.changes) || entry.name || "";
    tr.append(pick, el("td", "kind " + row.action, ACTION_WORDS[row.action] || row.action),
              el("td", "num port", String(row.local_port)),
              el("td", "target", entry.protocol + " → " + entry.remote_host + ":" + entry.remote_port),
              el("td", "muted why", why));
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
