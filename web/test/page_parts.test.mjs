// The page's parts that hold state, without a browser: the table's row
// reconciliation (on a stand-in document), the store's rule for stale
// replies, the poll scheduler, and the notice's life.
import { test } from "node:test";
import assert from "node:assert/strict";
import { installDocument } from "./dom_stand_in.mjs";
import { createStore, extrasOf, noteChange, stamp, takeHealth, takeTable, takeTraffic } from "../js/store.mjs";
import { createScheduler } from "../js/poller.mjs";
import { installNotices, showNotice } from "../js/notices.mjs";

installDocument();
const { createTable } = await import("../js/table.mjs");

const record = (over = {}) => ({ protocol: "tcp", remote_host: "10.0.0.5", remote_port: "80",
                                 status: "running", latency: "3ms", ...over });
const noActions = { edit() {}, toggle() {}, check() {}, remove() {}, revive() {}, detail() {}, copy() {},
                    selected() {} };
const none = () => ({});

function fixture() {
  const tbody = document.createElement("tbody");
  const t = createTable(tbody, noActions);
  // (an empty table shows one row of its own, without a port)
  const ports = () => tbody.children.filter((tr) => tr.dataset.port).map((tr) => tr.dataset.port);
  const shown = () => tbody.children.filter((tr) => !tr.hidden).map((tr) => tr.dataset.port);
  return { tbody, t, ports, shown };
}

test("rows are built once and stay in place through polls that change nothing", () => {
  const { t, tbody, ports } = fixture();
  const table = { 80: record(), 443: record(), 8080: record() };
  t.render(table, ["80", "443", "8080"], { sort: "", dir: 1, filter: "" }, none);
  assert.deepEqual(ports(), ["80", "443", "8080"]);
  const first = tbody.children.slice();
  for (let i = 0; i < 3; i++) t.render(table, ["80", "443", "8080"], { sort: "", dir: 1, filter: "" }, none);
  assert.deepEqual(tbody.children, first, "the same elements");
  assert.ok(first.every((tr) => tr.inserted === 1), "none moved");
});

test("a changed record updates its row in place; sorting and filtering move and hide rows", () => {
  const { t, tbody, ports, shown } = fixture();
  const order = ["9000", "80", "443"];
  const table = { 9000: record(), 80: record({ name: "web" }), 443: record() };
  const view = { sort: "", dir: 1, filter: "" };
  t.render(table, order, view, none);
  const row443 = t.rows.get("443").tr;
  t.render({ ...table, 443: record({ status: "stopped", latency: "N/A" }) }, order, view, none);
  assert.equal(t.rows.get("443").tr, row443);
  assert.equal(row443.dataset.status, "stopped");
  assert.equal(t.rows.get("443").badge.textContent, "已停止");
  assert.equal(t.rows.get("443").toggle.textContent, "恢复");
  t.render(table, order, { sort: "port", dir: 1, filter: "" }, none);
  assert.deepEqual(ports(), ["80", "443", "9000"]);
  t.render(table, order, { sort: "port", dir: -1, filter: "" }, none);
  assert.deepEqual(ports(), ["9000", "443", "80"]);
  const { shown: visible } = t.render(table, order, { sort: "", dir: 1, filter: "web" }, none);
  assert.deepEqual(visible, ["80"]);
  assert.deepEqual(shown(), ["80"], "the others are hidden, not removed");
  assert.equal(tbody.children.length, 3);
});

test("a row leaves with its forwarding, and its selection with it", () => {
  const { t, ports } = fixture();
  const view = { sort: "", dir: 1, filter: "" };
  t.render({ 1: record(), 2: record() }, ["1", "2"], view, none);
  t.selected.add("2");
  t.render({ 1: record(), 2: record() }, ["1", "2"], view, none);
  assert.equal(t.rows.get("2").check.checked, true);
  t.render({ 1: record() }, ["1"], view, none);
  assert.deepEqual(ports(), ["1"]);
  assert.equal(t.selected.has("2"), false);
  t.render({}, [], view, none);
  assert.equal(ports().length, 0);
  assert.equal(t.rows.size, 0);
});

test("a relay is gone only by a reading, and the row says so in words its button keeps", () => {
  const { t } = fixture();
  const view = { sort: "", dir: 1, filter: "" };
  const extras = { 1: { health: { relay_alive: false } }, 2: { health: { relay_alive: true } }, 3: {} };
  const { gone } = t.render({ 1: record(), 2: record(), 3: record({ status: "stopped" }) }, ["1", "2", "3"],
                            view, (p) => extras[p]);
  assert.equal(gone, 1);
  const r = t.rows.get("1");
  assert.equal(r.badge.textContent, "转发进程已退出");
  assert.equal(r.toggle.textContent, "恢复进程");
  assert.ok(r.toggle.getAttribute("aria-label").startsWith(r.toggle.textContent));
  assert.equal(t.rows.get("2").badge.textContent, "运行中");
});

test("host:port keeps the port whole, and the note and options are in the row", () => {
  const { t } = fixture();
  t.render({ 5: record({ note: "给测试组", max_connections: 50, allow_from: "10.0.0.0/8" }) }, ["5"],
           { sort: "", dir: 1, filter: "" }, none);
  const r = t.rows.get("5");
  assert.equal(r.remoteHost.textContent, "10.0.0.5");
  assert.equal(r.remotePort.textContent, ":80");
  assert.equal(r.note.textContent, "给测试组");
  assert.equal(r.note.hidden, false);
  assert.equal(r.options.textContent, "来源 10.0.0.0/8 · 上限 50");
});

test("the store drops an older table and keeps readings from judging rows changed after them", () => {
  const s = createStore();
  const pollLeft = stamp(s);                       // a list poll leaves
  const opAt = noteChange(s, ["80"]);              // a resume answers
  assert.ok(takeTable(s, { 80: record() }, ["80"], opAt));
  assert.equal(takeTable(s, { 80: record({ status: "stopped" }) }, ["80"], pollLeft), false);
  assert.equal(s.table["80"].status, "running", "the poll that left before the resume is dropped");
  takeHealth(s, { 80: { relay_alive: false } }, pollLeft);
  takeTraffic(s, {}, pollLeft);
  assert.equal(extrasOf(s, "80").health, undefined, "a reading from before the resume");
  assert.equal(extrasOf(s, "80").trafficSeen, undefined);
  const later = stamp(s);
  takeHealth(s, { 80: { relay_alive: false } }, later);
  takeTraffic(s, {}, later);
  assert.deepEqual(extrasOf(s, "80").health, { relay_alive: false }, "a reading asked after it judges");
  assert.equal(extrasOf(s, "80").trafficSeen, false);
  assert.equal(takeTable(s, { 81: record() }, [], later), true);
  assert.deepEqual(s.order, ["81"], "keys from the table when the order does not fit it");
});

// A scheduler on a hand-driven clock.
function handClock() {
  let timers = [];
  return {
    setTimer: (fn, ms) => { const t = { fn, ms }; timers.push(t); return t; },
    clearTimer: (t) => { timers = timers.filter((x) => x !== t); },
    fire: async () => { const due = timers; timers = []; for (const t of due) t.fn(); await settle(); },
    pending: () => timers.map((t) => t.ms),
  };
}
const settle = () => new Promise((r) => setTimeout(r, 0));

test("a poll never runs beside itself, and waits its interval after it ended", async () => {
  const clock = handClock();
  const s = createScheduler(clock);
  let running = 0, most = 0, runs = 0, finish = null;
  s.every("list", 3000, () => new Promise((resolve) => {
    runs++; running++; most = Math.max(most, running);
    finish = () => { running--; resolve(); };
  }));
  await settle();
  assert.equal(runs, 1);
  s.now("list");                 // asked again while the first is in flight
  s.now("list");
  await settle();
  assert.equal(runs, 1, "not beside itself");
  finish();
  await settle();
  assert.deepEqual(clock.pending(), [0], "once more at once, for the asks in between");
  await clock.fire();
  assert.equal(runs, 2);
  finish();
  await settle();
  assert.deepEqual(clock.pending(), [3000]);
  assert.equal(most, 1);
});

test("a poll that fails goes on; one that finds the session gone stops", async () => {
  class gone extends Error {}
  const clock = handClock();
  const s = createScheduler({ ...clock, stopError: gone });
  let failing = 0, leaving = 0;
  s.every("a", 1000, () => { failing++; throw new Error("offline"); });
  s.every("b", 1000, () => { leaving++; throw new gone(); });
  await settle();
  await clock.fire();
  await clock.fire();
  assert.equal(failing, 3);
  assert.equal(leaving, 1);
});

test("a success fades after 6 s; errors, warnings and a success being read stay", (t) => {
  t.mock.timers.enable({ apis: ["setTimeout"] });
  const area = document.createElement("div");
  installNotices(area);
  const shown = () => area.children.map((n) => n.className);
  showNotice("success", "成功创建");
  t.mock.timers.tick(5999);
  assert.deepEqual(shown(), ["notice success"]);
  t.mock.timers.tick(1);
  assert.deepEqual(shown(), []);
  // A new notice replaces the last, and its own 6 s start anew.
  showNotice("success", "第一条");
  t.mock.timers.tick(4000);
  showNotice("success", "第二条");
  t.mock.timers.tick(4000);
  assert.equal(area.textContent.includes("第二条"), true);
  t.mock.timers.tick(2000);
  assert.deepEqual(shown(), []);
  for (const kind of ["error", "warning"]) {
    showNotice(kind, "出错了", "原因");
    t.mock.timers.tick(60000);
    assert.deepEqual(shown(), ["notice " + kind], kind);
  }
  // A success whose details are opened stays until closed.
  showNotice("success", "停止完成：2 条成功", "a\nb");
  const details = area.children[0].children.find((c) => c.tagName === "DETAILS");
  details.dispatch("toggle");
  t.mock.timers.tick(60000);
  assert.deepEqual(shown(), ["notice success"]);
  area.children[0].children.find((c) => c.className === "close").dispatch("click");
  assert.deepEqual(shown(), []);
});
