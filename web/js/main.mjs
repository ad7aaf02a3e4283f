// The control page: it reads the rows the server rendered, then keeps them
// live by polling, and drives the operations.  Everything it shows of a
// forwarding comes from the routes of the server, held in one store
// (store.mjs); the page keeps beside it only what it measures itself (rates
// between two polls) and its view (sort, filter, selection), the view in
// its URL.  This module wires the parts: the table, the notices, the forms
// (forms.mjs), the bulk bar (bulk.mjs) and the polls (polling.mjs).
import { readViewState, summaryText, writeViewState } from "./format.mjs";
import { post } from "./api.mjs";
import { createTable, setText } from "./table.mjs";
import { confirmAction, showDetails } from "./dialogs.mjs";
import { clearNotice, installNotices, noticeFor, showNotice } from "./notices.mjs";
import { createStore, extrasOf, noteChange, takeTable } from "./store.mjs";
import { installBulk } from "./bulk.mjs";
import { installForms } from "./forms.mjs";
import { installPolling } from "./polling.mjs";

// The page's data, one JSON document in the template: the server's
// description of a forwarding's fields (members, limits) and the rows as it
// had them.
const pageData = JSON.parse(document.getElementById("page-data").textContent);
const description = pageData.fields;
const $ = (id) => document.getElementById(id);

const store = createStore();
const view = readViewState(location.search);
installNotices($("notice-area"));

// ---------------------------------------------------------------- table
const rows = createTable($("rows"), {
  edit: (port) => forms.openEdit(port),
  toggle: (port) => store.table[port] && store.table[port].status === "stopped"
    ? operate("/resume_forwarding", { local_port: port })
    : operate("/stop_forwarding", { local_port: port }),
  check: (port) => operate("/check_status", { local_port: port }),
  remove: async (port) => {
    if (!(await confirmAction("删除转发", ["端口 " + port + describe(port)], "删除"))) return;
    const next = neighbourOf(port);
    const reply = await operate("/delete_forwarding", { local_port: port });
    if (reply.status === "success" && next) rows.focusRow(next);
  },
  revive: async (port) => {
    const reply = await operate("/stop_forwarding", { local_port: port });
    if (reply.status === "success") await operate("/resume_forwarding", { local_port: port });
  },
  detail: (port) => store.table[port] && showDetails(port, store.table[port]),
  copy: async (port) => {
    const text = store.table[port].remote_host + ":" + store.table[port].remote_port;
    try {
      await copyText(text);
      showNotice("success", "已复制 " + text);
    } catch (e) {
      showNotice("error", "复制失败: " + e.message);
    }
  },
  selected: () => bulk.update(),
});

// The shown row after `port`, or before it when it is the last.
function neighbourOf(port) {
  const shown = visiblePorts();
  const i = shown.indexOf(port);
  return i < 0 ? null : shown[i + 1] || shown[i - 1] || null;
}

// The rows in view, in the order shown (sorted and filtered).
let shownPorts = [];
function visiblePorts() { return shownPorts; }

function describe(port) {
  const info = store.table[port];
  return info ? "（" + info.protocol + " → " + info.remote_host + ":" + info.remote_port +
                (info.name ? "，" + info.name : "") + "）" : "";
}

function render() {
  const { shown, gone } = rows.render(store.table, store.order, view, (p) => extrasOf(store, p));
  shownPorts = shown;
  const running = store.order.filter((p) => store.table[p].status === "running").length;
  setText($("summary"), summaryText(store.order.length, running, gone));
  $("no-match").hidden = !(store.order.length && !shown.length);
  bulk.update();
}

// An operation on `ports` has answered: its table, when it carries one, is
// the newest the page has, and readings asked before it no longer judge
// those rows.
function take(reply, ports) {
  const at = noteChange(store, ports);
  if (reply.running_socats) takeTable(store, reply.running_socats, reply.order, at);
  render();
}

async function operate(path, fields) {
  clearNotice();
  const reply = await post(path, fields);
  take(reply, [fields.local_port]);
  noticeFor(reply);
  polling.refreshChanges();
  return reply;
}

async function copyText(text) {
  if (navigator.clipboard && window.isSecureContext) return navigator.clipboard.writeText(text);
  // Without the clipboard API: a selected text area, and the focus back
  // where it was.
  const focused = document.activeElement;
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.className = "visually-hidden";
  document.body.appendChild(area);
  area.select();
  const ok = document.execCommand && document.execCommand("copy");
  area.remove();
  if (focused && focused.focus) focused.focus();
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
  render();
  writeUrlSoon();
}
// The view goes into the URL once typing pauses: replacing the history
// entry saves the scroll position, which lays out the whole table first.
let urlTimer = null;
function writeUrlSoon() {
  clearTimeout(urlTimer);
  urlTimer = setTimeout(() => history.replaceState(null, "", location.pathname + writeViewState(view)), 300);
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
document.querySelector(".skip-link").addEventListener("click", (ev) => {
  ev.preventDefault();
  $("list-title").focus();
  $("list-title").scrollIntoView({ block: "start" });
});

// ---------------------------------------------------------------- the parts
const page = { store, rows, description, render, take, operate, describe, visiblePorts };
const bulk = installBulk(page);
const polling = installPolling(page);
const forms = installForms(page);
page.refreshChanges = polling.refreshChanges;

takeTable(store, pageData.running_socats, pageData.order, 0);
applyView();
polling.start();
