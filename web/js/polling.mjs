// The page's polls, all on one scheduler (poller.mjs): the table and its
// health every 3 s, the traffic every 5 s, the host figures every 3 s, the
// rate history every 30 s, and the change history while it is open.  Each
// reply goes into the store stamped with the moment its request left.
//
// The offline state: the first request the server does not answer turns on
// a banner that stays in view, and the polls of the table retry every
// second until one is answered.
import { formatRate, formatTime, changeSummary } from "./format.mjs";
import { getJSON, onAnswer, session_gone } from "./api.mjs";
import { compactBytes, drawChart } from "./charts.mjs";
import { createScheduler } from "./poller.mjs";
import { stamp, takeHealth, takeTable, takeTotals, takeTraffic } from "./store.mjs";
import { setText } from "./table.mjs";

const WINDOW_MS = 5 * 60 * 1000;  // the host charts show the last 5 minutes
const CHANGES_PAGE = 50;
const $ = (id) => document.getElementById(id);

export function installPolling(page) {
  const { store } = page;
  const scheduler = createScheduler({ stopError: session_gone });
  let offline = false;

  onAnswer((ok) => {
    if (ok === !offline) return;
    offline = !ok;
    $("offline").hidden = ok;
    document.body.classList.toggle("stale", offline);
    if (ok) scheduler.now("list");
  });
  const whileOnline = (ms) => () => (offline ? 1000 : ms);

  async function refreshList() {
    const at = stamp(store);
    const reply = await getJSON("/list_forwardings");
    if (reply.status !== "success") return;
    takeTable(store, reply.running_socats, reply.order, at);
    $("reloading").hidden = !reply.reloading;
    const failure = $("load-failure");
    const note = reply.load_failure;
    failure.hidden = !note;
    if (note) setText(failure, note.message + (note.kept_as ? "。原文件已保留为 " + note.kept_as : "") +
                               "。修正 config.json 后刷新本页即可重新加载。");
    page.render();
    const healthAt = stamp(store);
    const h = await getJSON("/forwarding_health");
    if (h.status === "success") { takeHealth(store, h.forwarding_health, healthAt); page.render(); }
  }

  async function refreshTraffic() {
    const at = stamp(store);
    const reply = await getJSON("/forwarding_traffic");
    if (reply.status !== "success") return;
    takeTraffic(store, reply.traffic_data, at);
    const listAt = stamp(store);
    const list = await getJSON("/list_forwardings");
    if (list.status !== "success") return;
    takeTotals(store, list.running_socats, Date.now());
    takeTable(store, list.running_socats, list.order, listAt);
    page.render();
  }

  // The rate sparklines come from the server's history (one rate a minute),
  // so they survive a reload of the page.
  async function refreshRates() {
    const reply = await getJSON("/traffic_history?minutes=60");
    if (reply.status === "success") { store.rates = reply.rates; page.render(); }
  }

  // Host figures: two gauges, and two charts over the last 5 minutes.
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

  // The change history: the last 50 entries, and 50 more for each 「更早的修改」.
  const changes = $("changes");
  const more = $("changes-more");
  let changesWanted = CHANGES_PAGE;
  async function refreshChanges() {
    if (!changes.open) return;
    const reply = await getJSON("/changes?count=" + changesWanted).catch(() => null);
    if (!reply || reply.status !== "success") return;
    const list = $("changes-list");
    more.hidden = reply.changes.length < changesWanted;
    if (!reply.changes.length) {
      list.replaceChildren(Object.assign(document.createElement("li"),
                                         { className: "muted", textContent: "还没有修改" }));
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
  more.addEventListener("click", () => { changesWanted += CHANGES_PAGE; refreshChanges(); });

  function start() {
    drawHost();
    scheduler.every("host", 3000, refreshHost);
    scheduler.every("list", whileOnline(3000), refreshList);
    scheduler.every("traffic", 5000, refreshTraffic);
    scheduler.every("rates", 30000, refreshRates);
  }

  return { start, refreshChanges, refreshList: () => scheduler.now("list") };
}
