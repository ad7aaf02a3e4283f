// Drives the control page in Debian's chromium against the real program in a
// scratch directory, as a person would: create (one port and a range, with
// progress; refused values in the page's words; failures with their
// reasons), edit (an error stays in the dialog), stop, resume and delete
// through the page; names, notes and filters; sort and filter in the URL;
// bulk changes; export and import; details with connections and history;
// the change history; rows updated in place (focus survives the polls); the
// backend column; a relay killed behind the program's back; the layout at
// phone and desktop widths in light and dark (no sideways scrolling, compact
// cards, axe-core clean); a config.json that cannot be read; the login and
// a session that ends; and the offline banner once the server is gone.
// Saves screenshots of each.
//
// usage: node page.test.mjs PORTFWD_BINARY SCREENSHOT_DIR [PART]
// PART: "main" (the one server's sequence), "apart" (the cases with servers
// of their own: the layout, 500 forwardings and the login), or "all" (the
// default).
// ctest runs the two parts side by side.
import { spawn } from "node:child_process";
import { mkdtempSync, writeFileSync, readFileSync, rmSync, existsSync, readdirSync, mkdirSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createRequire } from "node:module";
import net from "node:net";
import { measurePageAtScale, startProgram } from "./page_at_scale.mjs";

const require = createRequire(import.meta.url);
let chromium;
let axePath;
try {
  ({ chromium } = await import("playwright-core"));
  axePath = require.resolve("axe-core/axe.min.js");
} catch {
  console.log("playwright-core or axe-core is not installed (scripts/setup installs them); skipping");
  process.exit(77);
}
if (!existsSync("/usr/bin/chromium")) {
  console.log("/usr/bin/chromium is missing (scripts/setup installs it); skipping");
  process.exit(77);
}

const [binary, shots, part = "all"] = process.argv.slice(2);
if (!["all", "main", "apart"].includes(part)) {
  console.log(`unknown part ${part}`);
  process.exit(2);
}
// The server listens on a port the system picks, named in its console line.
let base = "";
const work = mkdtempSync(join(tmpdir(), "portfwd-browser-"));
const profile = mkdtempSync(join(tmpdir(), "portfwd-chromium-"));
if (shots) mkdirSync(shots, { recursive: true });
let passed = 0;
let failed = 0;
const cleanups = [];

// A case of the run: its checks, and a failure of its own if it throws
// (the next case goes on from the page as this one left it).
async function section(name, fn) {
  console.log(`# ${name}`);
  const started = Date.now();
  try {
    await fn();
  } catch (e) {
    check(`${name}: runs to its end`, false, e && e.stack);
  }
  console.log(`# ${name}: ${((Date.now() - started) / 1000).toFixed(1)} s`);
}

function check(name, ok, detail = "") {
  if (ok) {
    passed++;
    console.log(`ok - ${name}`);
  } else {
    failed++;
    console.log(`FAIL - ${name} ${detail}`);
  }
}

function echoServer() {
  return new Promise((resolve) => {
    const server = net.createServer((s) => { s.on("error", () => {}); s.pipe(s); });
    server.listen(0, "127.0.0.1", () => resolve(server));
  });
}

function portIsFree(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once("error", () => resolve(false));
    s.listen(port, "127.0.0.1", () => s.close(() => resolve(true)));
  });
}

// Ports below the range the C++ tests claim theirs from (20000 and up) and
// below the ephemeral range, each free and never handed out before in this
// run (a port picked early may be used only later), `count` in a row.  The
// two parts that run side by side pick from halves of their own.
const portSpan = part === "main" ? [10000, 15000] : part === "apart" ? [15000, 20000] : [10000, 20000];
const handedOut = new Set();
async function freePorts(count) {
  const [low, high] = portSpan;
  for (let tries = 0; tries < 200; tries++) {
    const first = low + Math.floor(Math.random() * (high - low - count));
    let ok = true;
    for (let p = first; p < first + count && ok; p++) ok = !handedOut.has(p) && await portIsFree(p);
    if (!ok) continue;
    for (let p = first; p < first + count; p++) handedOut.add(p);
    return Array.from({ length: count }, (_, i) => String(first + i));
  }
  throw new Error("no free ports");
}

// After a resize: the layout done and two frames drawn.
async function settled(page) {
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

async function waitFor(fn, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      if (await fn()) return true;
    } catch {}
    if (Date.now() > end) return false;
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function roundTrip(port, text) {
  return new Promise((resolve) => {
    const c = net.connect(port, "127.0.0.1");
    let got = "";
    c.setTimeout(3000, () => { c.destroy(); resolve(got); });
    c.on("connect", () => c.write(text));
    c.on("data", (d) => { got += d; if (got.length >= text.length) { c.end(); resolve(got); } });
    c.on("error", () => resolve(got));
  });
}

// Relay processes of a port, found by their listen address among the
// processes the program (a child of this test) started.
function relayPids(port) {
  const pids = [];
  for (const name of readdirSync("/proc")) {
    if (!/^[0-9]+$/.test(name)) continue;
    try {
      const argv = readFileSync(`/proc/${name}/cmdline`, "utf8").split("\0");
      const env = readFileSync(`/proc/${name}/environ`, "utf8").split("\0");
      if (argv[0].includes("socat") && argv.some((a) => a.startsWith(`TCP4-LISTEN:${port},`)) &&
          env.includes(`PORTFWD_INSTANCE=${work}`))
        pids.push(Number(name));
    } catch {}
  }
  return pids;
}

function launchBrowser() {
  return chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    bypassCSP: true,  // so axe-core can be injected
    acceptDownloads: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking",
           "--disable-component-update", "--no-first-run", "--disable-sync", "--disable-quic"],
    viewport: { width: 1366, height: 900 },
  });
}

// The layout at both widths and both schemes, on a server of its own whose
// stored forwardings stand for a table in use: running TCP and UDP rows, a
// range, a name, a note and an option, a closed backend, a stopped row with
// markup in its host.
async function layoutCase(context) {
  const echo = await echoServer();
  cleanups.push(() => echo.close());
  const e = echo.address().port;
  const [named, udp, closedPort, stopped, nobody, ...range] = await freePorts(8);
  const dir = mkdtempSync(join(tmpdir(), "portfwd-layout-"));
  cleanups.push(() => rmSync(dir, { recursive: true, force: true }));
  const stored = (p, more = {}) => ({ protocol: "tcp", local_port: Number(p), remote_host: "127.0.0.1",
                                      remote_port: e, status: "running", latency: "N/A",
                                      traffic_in_total: 0, traffic_out_total: 0, ...more });
  writeFileSync(join(dir, "config.json"), JSON.stringify({ forwardings: [
    stored(named, { name: "网页后端", note: "给测试组", max_connections: 50 }),
    stored(udp, { protocol: "udp" }),
    stored(closedPort, { remote_port: Number(nobody) }),
    stored(stopped, { remote_host: "<b>&x", remote_port: 80, status: "stopped" }),
    ...range.map((p) => stored(p)),
  ] }));
  const program = await startProgram(binary, dir);
  cleanups.unshift(() => program.stop());
  check("the layout's server listens", program.base !== "", program.output());
  if (!program.base) return;
  const page = await context.newPage();
  page.setDefaultTimeout(10000);
  const errors = [];
  page.on("pageerror", (err) => errors.push(String(err)));
  await page.goto(program.base + "/");
  const row = (p) => page.locator(`#rows tr[data-port="${p}"]`);
  const cardPort = range[0];  // a plain row
  check("the layout's table is shown", await waitFor(async () =>
    (await row(closedPort).locator(".backend.down").count()) === 1 &&
    Number(await page.getAttribute("#net-chart", "data-points")) >= 1, 15000));
  await page.click("#changes summary");
  // Layout and accessibility at both widths, both schemes.
  for (const scheme of ["light", "dark"]) {
    for (const [width, height] of [[1366, 900], [390, 844]]) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.setViewportSize({ width, height });
      await settled(page);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      check(`no sideways scrolling at ${width} px, ${scheme}`, overflow <= 0, `${overflow} px`);
      await page.addScriptTag({ path: axePath });
      const violations = await page.evaluate(async () =>
        (await window.axe.run(document, { resultTypes: ["violations"] })).violations
          .map((v) => `${v.id}: ${v.nodes.slice(0, 3).map((n) => n.target.join(" ")).join(", ")}`));
      check(`axe-core finds nothing at ${width} px, ${scheme}`, violations.length === 0, violations.join("; "));
      if (width > 1000) {
        // host:port on one line (the sparklines take room beside it).
        const broken = await page.$$eval("#rows .remote-text", (ts) => ts.filter((t) =>
          t.getBoundingClientRect().height > 1.5 * parseFloat(getComputedStyle(t).lineHeight)).length);
        check(`no remote address breaks at ${width} px, ${scheme}`, broken === 0, `${broken}`);
      }
      if (width < 500 && scheme === "light") {
        check("on a phone the form comes before the host figures", await page.evaluate(() =>
          document.querySelector("#create-form").getBoundingClientRect().top <
          document.querySelector("#cpu-gauge").getBoundingClientRect().top));
        check("the phone has its sort menu", await page.isVisible("#sort-select"));
        const card = await row(cardPort).evaluate((tr) => tr.getBoundingClientRect().height);
        check("a phone card is compact", card < 150, `${card} px`);
        check("the backend error reads on a phone",
              /refused/i.test((await row(closedPort).locator(".card-figures").textContent()) || ""));
        const labels = await page.$$eval("#net-chart text.axis", (ts) => ts.map((t) =>
          ({ text: t.textContent, x: t.getBBox().x })));
        check("the network chart's labels fit", labels.length > 0 && labels.every((l) => l.x >= 0),
              JSON.stringify(labels));
      }
      if (shots) {
        await page.screenshot({ path: join(shots, `page-${width}-${scheme}.png`), fullPage: true });
        if (width < 500) {  // a phone's own screens: the top, and the first cards
          await page.evaluate(() => window.scrollTo(0, 0));
          await page.screenshot({ path: join(shots, `page-${width}-${scheme}-top.png`) });
          await page.locator("#forwardings").scrollIntoViewIfNeeded();
          await page.screenshot({ path: join(shots, `page-${width}-${scheme}-table.png`) });
        }
      }
    }
  }
  await page.setViewportSize({ width: 320, height: 700 });
  await settled(page);
  check("no sideways scrolling at 320 px",
        (await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth)) <= 0);
  await page.setViewportSize({ width: 1366, height: 900 });
  await page.emulateMedia({ colorScheme: "light" });
  check("no script errors on the layout's page", errors.length === 0, errors.join("; "));
  await page.close();
  await program.stop();
}

// The cases that start servers of their own.
async function casesApart(context) {
  await section("layout and accessibility", () => layoutCase(context));
  await section("500 forwardings", async () => {
    // Reported, not judged by the clock: bench/PAGE.md keeps the figures.
    const m = await measurePageAtScale(context, binary, { count: 500, pollSeconds: 6 });
    check("500 rows are shown", m.rows === 500, `${m.rows}`);
    check("the filter finds the one row", m.shownAfterFilter === 1, `${m.shownAfterFilter}`);
    console.log(`# at 500 forwardings: longest task during ${m.polls} polls ${m.longestTaskMs.toFixed(0)} ms ` +
                `(${m.longTasks.length} over 50 ms); filter keystrokes painted in ` +
                m.keystrokeMs.map((k) => k.toFixed(0)).join(", ") + " ms");
  });
  await section("the login", async () => {
    // With a password: the login page, a wrong and a right password, logout.
    await loginScenario(context);
  });
}

async function main() {
  if (part === "apart") {
    const context = await launchBrowser();
    cleanups.unshift(() => context.close());
    await casesApart(context);
    return;
  }
  const echo1 = await echoServer();
  const echo2 = await echoServer();
  cleanups.push(() => echo1.close(), () => echo2.close());
  const e1 = echo1.address().port;
  const e2 = echo2.address().port;
  const [port, other, closedTarget, dead, markupPort, namedPort, bulkA, bulkB, importNew] = await freePorts(9);
  const range = await freePorts(3);
  const partial = await freePorts(3);

  // A stored forwarding whose host holds markup; stopped, so nothing starts.
  writeFileSync(join(work, "config.json"), JSON.stringify({
    forwardings: [{ protocol: "tcp", local_port: Number(markupPort), remote_host: "<b>&x",
                    remote_port: 80, status: "stopped", latency: "N/A",
                    traffic_in_total: 0, traffic_out_total: 0 }],
  }));

  const program = await startProgram(binary, work);
  const app = program.app;
  cleanups.push(() => { if (program.running()) app.kill("SIGTERM"); });
  base = program.base;
  check("server listens", base !== "", program.output());
  if (!base) return;
  const api = await fetch(base + "/list_forwardings");
  check("API replies are not to be cached", api.headers.get("cache-control") === "no-store");

  const context = await launchBrowser();
  cleanups.unshift(() => context.close());
  const page = context.pages()[0] || (await context.newPage());
  page.setDefaultTimeout(10000);  // a failing step fails soon, so the next case runs
  const pageErrors = [];
  let serverGone = false;
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  let listPolls = 0;  // answers to the page's table polls
  page.on("response", (r) => { if (new URL(r.url()).pathname === "/list_forwardings") listPolls++; });
  page.on("console", (m) => { if (m.type() === "error" && !serverGone) pageErrors.push(m.text()); });

  await page.goto(base + "/");
  const row = (p) => page.locator(`#rows tr[data-port="${p}"]`);
  const notice = () => page.textContent("#notice .text");
  const noticeReason = () => page.textContent("#notice .reason");
  const confirm = async () => {
    await page.waitForSelector("#confirm-dialog[open]", { timeout: 5000 });
    await page.click("#confirm-dialog .confirm-ok");
  };
  const markupCell = await row(markupPort).locator(".remote-text").textContent();
  check("stored markup shows as text", markupCell === "<b>&x:80", markupCell);
  check("stored markup makes no element", (await page.locator("#rows b").count()) === 0);
  check("status words are Chinese", (await row(markupPort).locator(".badge").first().textContent()) === "已停止");
  const stoppedColour = await row(markupPort).locator(".badge").first().evaluate((b) => getComputedStyle(b).color);
  const [sr, sg] = stoppedColour.match(/[0-9]+/g).map(Number);
  check("已停止 is not the alarm red", !(sr > 150 && sg < 120), stoppedColour);
  check("the traffic columns say what they count",
        (await page.textContent('#forwardings th[data-sort="in"]')) === "读入");
  check("no banner without words", await page.$$eval(".banner", (bs) =>
    bs.every((b) => getComputedStyle(b).display === "none" || b.textContent.trim() !== "")));
  check("the page's scripts come from /static/", (await page.locator('script[src="/static/js/main.mjs"]').count()) === 1);

  const focusedLabel = () => page.evaluate(() => document.activeElement?.getAttribute("aria-label") || "");
  // When each health reading the page asked for was asked for, by the
  // order its answers arrived.
  const healthAsked = new Map();
  const healthAnswers = [];
  page.on("request", (r) => { if (new URL(r.url()).pathname === "/forwarding_health") healthAsked.set(r, Date.now()); });
  page.on("requestfinished", (r) => { if (healthAsked.has(r)) healthAnswers.push(healthAsked.get(r)); });
  // No 转发进程已退出 on the rows after an operation, until the page has
  // taken a health reading asked for after it (so every reading asked for
  // before it has come in): a reading from before the operation must not
  // judge it.
  async function neverGone(ports, ms = 8000) {
    const since = Date.now();
    const end = since + ms;
    let settledAt = 0;
    while (Date.now() < end) {
      for (const p of ports) if ((await row(p).locator(".badge.gone").count()) > 0) return false;
      if (/已退出/.test(await page.textContent("#summary"))) return false;
      if (!settledAt && healthAnswers.some((asked) => asked > since)) settledAt = Date.now();
      if (settledAt && Date.now() - settledAt > 300) return true;  // drawn by now
      await page.waitForTimeout(100);
    }
    return false;
  }
  async function create(local, host, remote, protocol = "tcp", more = {}) {
    await page.fill("#create-form [name=local_port]", local);
    await page.selectOption("#create-form [name=protocol]", protocol);
    await page.fill("#create-form [name=remote_host]", host);
    await page.fill("#create-form [name=remote_port]", String(remote));
    if (Object.keys(more).length) {
      if (!(await page.$eval("#create-form details.more", (d) => d.open)))
        await page.click("#create-form details.more summary");
      for (const [k, v] of Object.entries(more)) await page.fill(`#create-form [name=${k}]`, v);
    }
    await page.click("#create-form button[type=submit]");
  }

  await section("the form refuses values in the page's words", async () => {
    // The page's own words for a value it refuses; nothing is sent.  The
    // error under the field moves neither the other fields nor the button.
    const where = () => page.evaluate(() => ["#create-form [name=protocol]", "#create-form button[type=submit]"]
      .map((q) => Math.round(document.querySelector(q).getBoundingClientRect().top)).join(","));
    const before = await where();
    await create("abc", "127.0.0.1", e1);
    check("a field error leaves the select and the button in line", (await where()) === before,
          before + " -> " + (await where()));
    check("a bad port is refused in the page's words",
          (await page.textContent('#create-form .field-error[data-for="local_port"]')) ===
          "本地端口须为一个端口（如 8080）或一个范围（如 8000-8009）");
    check("no notice for a refused form", (await page.locator("#notice").count()) === 0);
  });
  await section("create one port", async () => {
    // Create through the form.  The page stays where it is: the form and
    // the outcome beside it stay in view.
    const scrolled = await page.evaluate(() => scrollY);
    await create(port, "127.0.0.1", e1);
    await page.waitForSelector("#notice.success", { timeout: 10000 });
    check("creating does not scroll the outcome away", (await page.evaluate(() => scrollY)) === scrolled);
    check("create reports success", (await notice()) === `成功创建 TCP 端口转发: ${port} -> 127.0.0.1:${e1}`,
          await notice());
    check("the field error is gone", await page.isHidden('#create-form .field-error[data-for="local_port"]'));
    check("created row appears, highlighted", (await row(port).count()) === 1 &&
          (await row(port).getAttribute("class") || "").includes("flash"));
    const measured = await waitFor(async () =>
      /^[0-9]+ ms$/.test((await row(port).locator(".latency").textContent()) || ""), 12000);
    check("latency turns into <n> ms", measured);
    check("relay carries traffic", (await roundTrip(Number(port), "via page")) === "via page");
    check("header counts in words", /^共 2 条转发，1 条运行中$/.test(await page.textContent("#summary")),
          await page.textContent("#summary"));
    // (A success notice's fading is timed in web/test/page_parts.test.mjs.)
  });
  await section("a refused create", async () => {
    // An error shows in red with its reason, and stays.
    await create(port, "127.0.0.1", e1);
    await page.waitForSelector("#notice.error", { timeout: 10000 });
    check("taken port shows the error", (await notice()) === `端口 ${port} 已经被占用`, await notice());
    check("and names the forwarding that has it, not a PID",
          (await noticeReason()) === `表中已有端口 ${port} 的转发（tcp → 127.0.0.1:${e1}）`, await noticeReason());
    const color = await page.$eval("#notice", (n) => getComputedStyle(n).color);
    const [r, g, b] = color.match(/[0-9]+/g).map(Number);
    check("error is red", r > 150 && g < 120 && b < 120, color);
    await page.click("#notice .close");
    check("a notice closes", (await page.locator("#notice").count()) === 0);
  });
  await section("UDP latency", async () => {
    // A UDP forwarding: the latency figure says it is the probe's wait.
    await create(dead, "127.0.0.1", e1, "udp");
    const udpNote = await waitFor(async () =>
      (await row(dead).locator(".small-note").textContent()) === "探测等待", 12000);
    check("UDP latency is marked as the probe's wait", udpNote);
    check("a measurement in progress reads 检测中…", await page.evaluate(async () =>
      (await import("/static/js/format.mjs")).latencyView("Checking...", "tcp").text === "检测中…"));
    check("the shipped page has no test hook", await page.evaluate(() => !("portfwdPage" in window)));
  });
  await section("create a range", async () => {
    // A range: one create per port, progress while it runs, one summary.
    await create(`${range[0]}-${range[2]}`, "127.0.0.1", e1);
    const progressed = await waitFor(async () => await page.isVisible("#progress"), 3000);
    check("a range shows its progress", progressed);
    await page.waitForFunction(() => /^创建完成/.test(document.querySelector("#notice .text")?.textContent || ""),
                               null, { timeout: 20000 });
    check("a range creates every port", (await notice()) === "创建完成：3 条成功", await notice());
    check("the range's rows appear", (await row(range[2]).count()) === 1);
    check("its outcome is one line, the details folded",
          (await page.locator("#notice details.reason").count()) === 1 &&
          !(await page.$eval("#notice details.reason", (d) => d.open)));
    // A range of which one port is taken: the others are made, and the form
    // keeps only the port that failed.
    await create(partial[1], "127.0.0.1", e1);
    await page.waitForSelector(`#rows tr[data-port="${partial[1]}"]`, { timeout: 10000 });
    await create(`${partial[0]}-${partial[2]}`, "127.0.0.1", e1);
    await page.waitForFunction(() => /^创建完成/.test(document.querySelector("#notice .text")?.textContent || ""),
                               null, { timeout: 20000 });
    check("a partly failed range says how many failed", (await notice()) === "创建完成：2 条成功，1 条失败",
          await notice());
    check("the form keeps only the failed port",
          (await page.inputValue("#create-form [name=local_port]")) === partial[1] &&
          (await page.inputValue("#create-form [name=remote_port]")) === String(e1),
          await page.inputValue("#create-form [name=local_port]"));
    await page.fill("#create-form [name=local_port]", "");
  });
  await section("the backend column", async () => {
    // Backend column: live target green, closed target red with its error in view.
    await create(closedTarget, "127.0.0.1", await freePorts(1).then((p) => p[0]));
    const backendOk = await waitFor(async () =>
      (await row(port).locator(".backend.up").count()) === 1, 12000);
    check("backend column is green for a live server", backendOk, await row(port).locator(".backend").textContent());
    const backendDown = await waitFor(async () =>
      (await row(closedTarget).locator(".backend.down").textContent()) === "不可达", 12000);
    check("backend column is red for a closed port", backendDown,
          await row(closedTarget).locator(".backend").textContent());
    check("the backend error is shown, not only on hover",
          /refused/i.test((await row(closedTarget).locator(".backend-error").textContent()) || ""));
  });
  await section("rows updated in place", async () => {
    // Rows are updated in place: focus on a button survives two polls.
    const checkButton = row(port).getByRole("button", { name: `检测 ${port}` });
    await checkButton.focus();
    const pollsBefore = listPolls;
    await waitFor(async () => listPolls >= pollsBefore + 2, 15000);
    const focused = await page.evaluate(() => document.activeElement?.getAttribute("aria-label"));
    check("focus survives the refresh ticks", focused === `检测 ${port}`, focused);
  });
  await section("edit", async () => {
    // A failed edit shows its error inside the open dialog.
    await row(port).getByRole("button", { name: `编辑 ${port}` }).click();
    await page.fill("#edit-form [name=local_port]", range[0]);
    await page.click("#edit-save");
    await page.waitForSelector("#edit-error:not([hidden])", { timeout: 10000 });
    check("a failed edit shows its error in the dialog",
          (await page.textContent("#edit-error .text")) === `端口 ${range[0]} 已经被占用`);
    check("the dialog stays open", await page.$eval("#edit-dialog", (d) => d.open));
    // Then a good edit moves the forwarding, and its row is shown.
    await page.fill("#edit-form [name=local_port]", other);
    await page.fill("#edit-form [name=remote_port]", String(e2));
    await page.click("#edit-save");
    await page.waitForFunction((m) => document.querySelector("#notice .text")?.textContent === m,
                               `成功更新端口转发: ${port} -> ${other}`, { timeout: 10000 });
    check("edit moves the forwarding", (await row(other).count()) === 1 && (await row(port).count()) === 0);
    check("the edited row is highlighted", ((await row(other).getAttribute("class")) || "").includes("flash"));
    check("the dialog closes", !(await page.$eval("#edit-dialog", (d) => d.open)));
    check("edited relay reaches the new target", (await roundTrip(Number(other), "edited")) === "edited");
    // A name alone: the relay, its open connection and the row's place stay.
    const pids = relayPids(other);  // before the connection's own socat is forked
    const held = net.connect(Number(other), "127.0.0.1");
    await new Promise((r) => held.on("connect", r));
    const placeBefore = await page.$$eval("#rows tr[data-port]", (trs) => trs.map((t) => t.dataset.port));
    await row(other).getByRole("button", { name: `编辑 ${other}` }).click();
    await page.fill("#edit-form [name=name]", "只改名字");
    await page.click("#edit-save");
    await page.waitForFunction((m) => document.querySelector("#notice .text")?.textContent === m,
                               `成功修改端口转发的名称和备注: ${other}`, { timeout: 10000 });
    // (/proc lists the listening socat first; later ones serve connections.)
    check("a name change keeps the relay", pids.length > 0 && relayPids(other).includes(pids[0]),
          pids.join(","));
    const echoed = await new Promise((resolve) => {
      held.once("data", (d) => resolve(String(d)));
      held.write("still open");
      setTimeout(() => resolve(""), 3000);
    });
    check("and its open connection", echoed === "still open", echoed);
    check("and the row's place", JSON.stringify(placeBefore) ===
          JSON.stringify(await page.$$eval("#rows tr[data-port]", (trs) => trs.map((t) => t.dataset.port))));
    check("the focus goes back to the row's 编辑", (await focusedLabel()) === `编辑 ${other}`, await focusedLabel());
    held.destroy();
  });
  await section("stop and resume", async () => {
    // Stop, resume.
    await row(other).getByRole("button", { name: `停止 ${other}` }).click();
    await page.waitForSelector(`#rows tr[data-port="${other}"][data-status="stopped"]`, { timeout: 10000 });
    check("stop shows 已停止", (await row(other).locator(".badge").first().textContent()) === "已停止");
    await row(other).getByRole("button", { name: `恢复 ${other}` }).click();
    await page.waitForSelector(`#rows tr[data-port="${other}"][data-status="running"]`, { timeout: 10000 });
    check("resume shows 运行中", (await notice()) === `成功恢复端口转发: ${other}`);
    check("no false 转发进程已退出 after a resume", await neverGone([other]));
  });
  await section("a stopped forwarding edited", async () => {
    await row(other).getByRole("button", { name: `停止 ${other}` }).click();
    await page.waitForSelector(`#rows tr[data-port="${other}"][data-status="stopped"]`, { timeout: 10000 });
    // Its name: it stays stopped.
    await row(other).getByRole("button", { name: `编辑 ${other}` }).click();
    check("the dialog says a stopped forwarding would start", await page.isVisible("#edit-stopped"));
    await page.fill("#edit-form [name=name]", "停着改名");
    await page.click("#edit-save");
    await page.waitForFunction((m) => document.querySelector("#notice .text")?.textContent === m,
                               `成功修改端口转发的名称和备注: ${other}`, { timeout: 10000 });
    check("a renamed stopped forwarding stays stopped",
          (await row(other).getAttribute("data-status")) === "stopped" && relayPids(other).length === 0);
    // Its target: the page asks first, and 取消 changes nothing.
    await row(other).getByRole("button", { name: `编辑 ${other}` }).click();
    await page.fill("#edit-form [name=remote_port]", String(e1));
    await page.click("#edit-save");
    await page.waitForSelector("#confirm-dialog[open]", { timeout: 5000 });
    check("a new target for a stopped forwarding is confirmed first",
          (await page.textContent("#confirm-title")) === "保存并启动转发");
    check("the confirmation's first focus is 取消",
          await page.evaluate(() => document.activeElement?.classList.contains("confirm-cancel")));
    await page.keyboard.press("Enter");
    await page.waitForSelector("#confirm-dialog[open]", { state: "detached", timeout: 5000 });
    check("取消 keeps it stopped, the dialog open",
          (await row(other).getAttribute("data-status")) === "stopped" &&
          (await page.$eval("#edit-dialog", (d) => d.open)));
    await page.click("#edit-cancel");
    await row(other).getByRole("button", { name: `恢复 ${other}` }).click();
    await page.waitForSelector(`#rows tr[data-port="${other}"][data-status="running"]`, { timeout: 10000 });
  });
  await section("the keyboard", async () => {
    // Enter on a row's button: the focus stays on it while its state changes.
    const toggle = row(other).getByRole("button", { name: `停止 ${other}` });
    await toggle.focus();
    await page.keyboard.press("Enter");
    await page.waitForSelector(`#rows tr[data-port="${other}"][data-status="stopped"]`, { timeout: 10000 });
    check("after 停止 the focus stays on the button", (await focusedLabel()) === `恢复 ${other}`, await focusedLabel());
    await page.keyboard.press("Enter");
    await page.waitForSelector(`#rows tr[data-port="${other}"][data-status="running"]`, { timeout: 10000 });
    check("after 恢复 too", (await focusedLabel()) === `停止 ${other}`, await focusedLabel());
    await row(other).getByRole("button", { name: `检测 ${other}` }).focus();
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.querySelector("#notice .text")?.textContent === "检测已开始，结果稍后更新",
                               null, { timeout: 10000 });
    check("after 检测 too", (await focusedLabel()) === `检测 ${other}`, await focusedLabel());
    await row(other).getByRole("button", { name: `复制 ${other} 的远程地址` }).focus();
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => /复制/.test(document.querySelector("#notice .text")?.textContent || ""),
                               null, { timeout: 10000 });
    check("after 复制 too", (await focusedLabel()) === `复制 ${other} 的远程地址`, await focusedLabel());
  });
  await section("names, notes and the filter", async () => {
    // A name and a note; filtering by the name; a bind address that is not
    // the host's is refused with the server's words.
    await create(namedPort, "127.0.0.1", e1, "tcp", { name: "网页后端", note: "给测试组", max_connections: "50" });
    await page.waitForSelector("#notice.success", { timeout: 10000 });
    check("the name is shown in its row", (await row(namedPort).locator(".name").textContent()) === "网页后端");
    check("the note too, not only on hover", await row(namedPort).locator(".note").isVisible() &&
          (await row(namedPort).locator(".note").textContent()) === "给测试组");
    check("and the listen options", (await row(namedPort).locator(".options").textContent()) === "上限 50");
    await page.fill("#filter", "网页");
    check("the filter finds the name",
          await waitFor(async () => await row(namedPort).isVisible() && await row(other).isHidden(), 5000));
    // (written once typing pauses)
    check("the filter is kept in the URL",
          await waitFor(() => new URL(page.url()).searchParams.get("q") === "网页", 3000));
    await page.fill("#filter", "nothing-matches-this");
    check("a filter without matches says so", await waitFor(() => page.isVisible("#no-match"), 5000));
    await page.fill("#filter", "");
    await create(bulkA, "127.0.0.1", e1, "tcp", { name: "", note: "", bind_address: "192.0.2.99" });
    await page.waitForSelector("#notice.error", { timeout: 10000 });
    check("a bind address that is not the host's is refused",
          /^bind_address 192\.0\.2\.99 不是本机的地址/.test(await notice()), await notice());
    await page.fill("#create-form [name=bind_address]", "");
    await create(bulkA, "127.0.0.1", e1);
    await page.waitForSelector(`#rows tr[data-port="${bulkA}"]`, { timeout: 10000 });
    await create(bulkB, "127.0.0.1", e1);
    await page.waitForSelector(`#rows tr[data-port="${bulkB}"]`, { timeout: 10000 });
  });
  await section("sorting", async () => {
    // Sorting by a column, kept in the URL and over a reload.
    await page.click('#forwardings th[data-sort="port"] button');
    check("sorting is kept in the URL",
          await waitFor(() => new URL(page.url()).searchParams.get("sort") === "port", 3000));
    const sortedBefore = await page.$$eval("#rows tr[data-port]", (trs) => trs.map((t) => t.dataset.port));
    check("rows are sorted by port",
          JSON.stringify(sortedBefore) === JSON.stringify([...sortedBefore].sort((a, b) => a - b)));
  });
  await section("bulk changes", async () => {
    // Bulk: nothing selected, nothing to do; then two stopped at once.
    check("bulk buttons wait for a selection", await page.isDisabled('#bulk button[data-bulk="stop"]'));
    await row(bulkA).locator("td.pick input").check();
    await row(bulkB).locator("td.pick input").check();
    check("the selection is counted", (await page.textContent("#bulk-count")) === "已选 2 条");
    await page.click('#bulk button[data-bulk="stop"]');
    await page.waitForSelector("#confirm-dialog[open]", { timeout: 5000 });
    check("one confirmation lists both",
          (await page.locator("#confirm-dialog .confirm-list li").count()) === 2);
    await page.click("#confirm-dialog .confirm-ok");
    await page.waitForFunction(() => /^停止完成/.test(document.querySelector("#notice .text")?.textContent || ""),
                               null, { timeout: 20000 });
    const lines = () => page.textContent("#notice details.reason .lines");
    check("the outcome of each is listed",
          (await notice()) === "停止完成：2 条成功" && (await lines()).split("\n").length === 2,
          (await notice()) + " / " + (await lines()));
    check("both are stopped", (await row(bulkA).getAttribute("data-status")) === "stopped" &&
          (await row(bulkB).getAttribute("data-status")) === "stopped");
    // Select all under one filter, then under another: a bulk action takes
    // only the selected rows in view, and its confirmation lists those.
    await row(bulkA).locator("td.pick input").uncheck();
    await row(bulkB).locator("td.pick input").uncheck();
    const shown = () => page.$$eval("#rows tr[data-port]:not([hidden])", (trs) => trs.map((t) => t.dataset.port));
    await page.fill("#filter", bulkA);
    await page.check("#select-all");
    const first = await shown();
    await page.fill("#filter", bulkB);
    await page.check("#select-all");
    const second = await shown();
    const hiddenSelected = first.filter((p) => !second.includes(p)).length;
    check("the count is of the rows in view",
          (await page.textContent("#bulk-count")) === `已选 ${second.length} 条` +
            (hiddenSelected ? `（另有 ${hiddenSelected} 条被筛选隐藏，不受影响）` : ""),
          await page.textContent("#bulk-count"));
    await page.click('#bulk button[data-bulk="resume"]');
    await page.waitForSelector("#confirm-dialog[open]", { timeout: 5000 });
    check("the confirmation lists exactly those",
          (await page.locator("#confirm-dialog .confirm-list li").count()) === second.length);
    await page.click("#confirm-dialog .confirm-ok");
    await page.waitForFunction(() => /^恢复完成/.test(document.querySelector("#notice .text")?.textContent || ""),
                               null, { timeout: 20000 });
    check("a row the filter hid is left alone", !second.includes(bulkA) &&
          (await row(bulkA).getAttribute("data-status")) === "stopped");
    check("no false 转发进程已退出 after a bulk resume", await neverGone(second));
    // Resume both: the one already running is skipped, not failed.
    await page.fill("#filter", "");
    await row(bulkA).locator("td.pick input").check();
    await row(bulkB).locator("td.pick input").check();
    for (const p of await shown())
      if (p !== bulkA && p !== bulkB) await row(p).locator("td.pick input").uncheck();
    await page.click('#bulk button[data-bulk="resume"]');
    await confirm();
    await page.waitForFunction(() => /^恢复完成/.test(document.querySelector("#notice .text")?.textContent || ""),
                               null, { timeout: 20000 });
    check("a running row is skipped in a bulk resume", (await notice()) === "恢复完成：1 条成功，1 条无需恢复" &&
          (await page.locator("#notice.success").count()) === 1, await notice());
    for (const p of await shown()) await row(p).locator("td.pick input").uncheck();
  });
  await section("export and import", async () => {
    // Export, then import a file with a conflicting port and a new one.
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("a[href='/export']")]);
    const exportedPath = join(work, "exported.json");
    await download.saveAs(exportedPath);
    const exported = JSON.parse(readFileSync(exportedPath, "utf8"));
    check("export downloads config.json's shape", Array.isArray(exported.forwardings) &&
          exported.forwardings.some((f) => String(f.local_port) === namedPort && f.name === "网页后端"));
    const importPath = join(work, "import.json");
    writeFileSync(importPath, JSON.stringify({ forwardings: [
      { protocol: "tcp", local_port: Number(namedPort), remote_host: "127.0.0.2", remote_port: e1, status: "running" },
      { protocol: "tcp", local_port: Number(importNew), remote_host: "127.0.0.1", remote_port: e1, status: "running", name: "导入的" }] }));
    // On a phone: the verdict and a whole reason in view.
    await page.setViewportSize({ width: 390, height: 844 });
    await page.setInputFiles("#import-file", importPath);
    await page.waitForSelector("#import-dialog[open]", { timeout: 10000 });
    await settled(page);
    const fit = await page.$$eval("#import-dialog tbody tr", (trs) => trs.map((tr) => {
      const kind = tr.querySelector(".kind").getBoundingClientRect();
      const why = tr.querySelector(".why");
      return kind.right <= innerWidth && why.scrollWidth <= why.clientWidth + 1;
    }));
    check("the preview shows its verdicts and reasons on a phone", fit.length === 2 && fit.every(Boolean),
          JSON.stringify(fit));
    if (shots) await page.screenshot({ path: join(shots, "import-390.png") });
    await page.setViewportSize({ width: 1366, height: 900 });
    // The server's plan: the new row first, then the one that would replace
    // a forwarding of the table, with what it changes.
    const actions = await page.$$eval("#import-dialog tbody tr", (trs) => trs.map((t) => t.dataset.action));
    check("the preview shows the plan, the new first", JSON.stringify(actions) === '["create","update"]',
          JSON.stringify(actions));
    check("a replacement says what it changes",
          (await page.textContent("#import-dialog tbody tr:nth-child(2) .why")) ===
            "remote_host: 127.0.0.1 → 127.0.0.2，name: 网页后端 → —，note: 给测试组 → —，max_connections: 50 → —",
          await page.textContent("#import-dialog tbody tr:nth-child(2) .why"));
    check("only the new one is chosen at first",
          (await page.isChecked("#import-dialog tbody tr:nth-child(1) input")) &&
          !(await page.isChecked("#import-dialog tbody tr:nth-child(2) input")));
    await page.click("#import-dialog .import-apply");
    await page.waitForFunction(() => /^导入完成/.test(document.querySelector("#notice .text")?.textContent || ""),
                               null, { timeout: 20000 });
    check("the import applies what was chosen", (await row(importNew).count()) === 1 &&
          (await row(namedPort).locator(".remote-text").textContent()) === `127.0.0.1:${e1}`);
    const bad = join(work, "bad.json");
    writeFileSync(bad, "{not json");
    await page.setInputFiles("#import-file", bad);
    await page.waitForSelector("#notice.error", { timeout: 10000 });
    check("a file that is not JSON gets the page's words", (await notice()) === "导入失败: 文件不是 JSON",
          await notice());
  });
  await section("details", async () => {
    // Details: the record, open connections, the history (empty so far).
    const held = net.connect(Number(namedPort), "127.0.0.1");
    await new Promise((r) => held.on("connect", r));
    await row(namedPort).getByRole("button", { name: `详情 ${namedPort}` }).click();
    await page.waitForSelector("#detail-dialog[open]", { timeout: 5000 });
    const listed = await waitFor(async () =>
      /^127\.0\.0\.1:[0-9]+/.test((await page.textContent("#detail-dialog .connections li")) || ""), 5000);
    check("details list the open connection", listed, await page.textContent("#detail-dialog .connections"));
    check("details have the 24-hour chart", (await page.locator("#detail-dialog .history-chart line").count()) >= 3);
    await page.click("#detail-dialog button[type=submit]");
    held.destroy();
  });
  await section("the change history", async () => {
    // The change history.
    await page.click("#changes summary");
    const history = await waitFor(async () => (await page.locator("#changes-list li").count()) >= 5, 5000);
    check("the change history lists the changes", history);
    check("newest first", /导入|创建|停止|恢复/.test(await page.textContent("#changes-list li")));
  });
  await section("a relay killed behind the program's back", async () => {
    // A relay killed behind the program's back is shown within 10 s, and
    // the header stops counting it as running; the row does not grow.
    const heightBefore = await row(range[1]).evaluate((tr) => tr.getBoundingClientRect().height);
    const victims = relayPids(range[1]);
    for (const pid of victims) process.kill(pid, "SIGKILL");
    const badge = await waitFor(async () => (await row(range[1]).locator(".badge.gone").count()) === 1, 10000);
    check("a killed relay shows 转发进程已退出", badge && victims.length > 0);
    check("the header counts it apart", /1 条的转发进程已退出$/.test(await page.textContent("#summary")),
          await page.textContent("#summary"));
    const heightAfter = await row(range[1]).evaluate((tr) => tr.getBoundingClientRect().height);
    check("the badge does not make the row taller", heightAfter <= heightBefore + 1, `${heightBefore} -> ${heightAfter}`);
    const revive = row(range[1]).getByRole("button", { name: `恢复进程 ${range[1]}` });
    check("its button's name starts with what it shows",
          (await revive.getAttribute("aria-label")).startsWith(await revive.textContent()));
    await revive.click();
    const revived = await waitFor(async () => relayPids(range[1]).length > 0 &&
      (await row(range[1]).locator(".badge.gone").count()) === 0, 12000);
    check("its 恢复进程 button brings the relay back", revived);
  });
  await section("the host charts", async () => {
    // The host charts fill.
    const charted = await waitFor(async () =>
      Number(await page.getAttribute("#percent-chart", "data-points")) >= 2, 15000);
    check("host charts receive points", charted);
    check("the network chart has a unit axis",
          /\/s$/.test((await page.locator("#net-chart text.axis").first().textContent()) || ""));
  });
  await section("reload and delete", async () => {
    // A reload keeps the sort; delete after the confirmation.
    await page.reload();
    await page.waitForSelector(`#rows tr[data-port="${other}"]`);
    check("the sort survives a reload",
          (await page.getAttribute('#forwardings th[data-sort="port"]', "aria-sort")) === "ascending");
    // The first Tab of a fresh page reaches a link past the forms to the table.
    await page.keyboard.press("Tab");
    check("the first tab stop skips to the table",
          (await page.evaluate(() => document.activeElement?.textContent)) === "跳到转发列表");
    await page.keyboard.press("Enter");
    check("and takes the focus there", (await page.evaluate(() => document.activeElement?.id)) === "list-title");
    const after = await page.$$eval("#rows tr[data-port]:not([hidden])", (trs, p) => {
      const ports = trs.map((t) => t.dataset.port);
      const i = ports.indexOf(p);
      return ports[i + 1] || ports[i - 1];
    }, other);
    await row(other).getByRole("button", { name: `删除 ${other}` }).click();
    await confirm();
    await page.waitForFunction((p) => !document.querySelector(`#rows tr[data-port="${p}"]`), other,
                               { timeout: 10000 });
    check("delete removes the row", (await notice()) === `成功删除端口转发: ${other}`);
    check("the focus goes to the row that took its place", await waitFor(async () =>
      (await page.evaluate(() => document.activeElement?.dataset?.port)) === after, 3000));
    const stored = JSON.parse(readFileSync(join(work, "config.json"), "utf8"));
    check("config.json agrees", stored.forwardings.every((f) => String(f.local_port) !== other));
  });
  await section("a config.json that cannot be read", async () => {
    // A config.json that cannot be read: the page says so; the next save
    // keeps the unread file beside the new one, and the page names the copy.
    // The server may save between the write and the load (the traffic sampler
    // saves when a total grew); such a save leaves no kept copy and a readable
    // file, and the broken file is written again.
    // Every relay stopped first, through the page: relays moving bytes (the
    // probes' among them) keep a traffic save owed, which a page load makes
    // before it reads the file.
    await page.fill("#filter", "");
    await page.check("#select-all");
    await page.click('#bulk button[data-bulk="stop"]');
    await confirm();
    await page.waitForFunction(() => /^停止完成/.test(document.querySelector("#notice .text")?.textContent || ""),
                               null, { timeout: 20000 });
    const file = join(work, "config.json");
    const keptCopies = () => readdirSync(work).filter((n) => n.startsWith("config.json.broken-")).length;
    const shown = async () => (await page.textContent("#load-failure")) || "";
    let failed = false;
    for (let attempt = 0; attempt < 5 && !failed; attempt++) {
      writeFileSync(file, "{broken");
      await page.reload();
      let savedFirst = false;
      await waitFor(async () => {
        failed = /^加载配置失败: /.test(await shown());
        if (!failed)
          try { JSON.parse(readFileSync(file, "utf8")); savedFirst = keptCopies() === 0; } catch {}
        return failed || savedFirst;
      }, 10000);
      if (!failed && !savedFirst) break;
      if (savedFirst) {
        // Saved over before the load: the save still owed comes within 5 s.
        const before = statSync(file).mtimeMs;
        await waitFor(() => statSync(file).mtimeMs !== before, 6000);
      }
    }
    check("a load failure is shown", failed, await shown());
    const [spare] = await freePorts(1);
    await create(spare, "127.0.0.1", e1);
    const named = await waitFor(async () =>
      /^加载配置失败: .*原文件已保留为 config\.json\.broken-/.test(await shown()), 10000);
    check("the next save keeps the unread file, and the page names the copy", named && keptCopies() >= 1,
          await shown());
    check("no script errors", pageErrors.length === 0, pageErrors.join("; "));
  });
  if (part === "all") await casesApart(context);
  await section("the offline state", async () => {
    // The server goes away: a banner says so within 10 s.
    // The banner shows within 3 s of the first poll that failed, stays in
    // view, and the stale figures stay readable.
    let firstFailure = 0;
    page.on("requestfailed", () => { if (!firstFailure) firstFailure = Date.now(); });
    serverGone = true;
    app.kill("SIGTERM");
    await waitFor(async () => !program.running(), 10000);
    const banner = await waitFor(async () => await page.isVisible("#offline"), 10000);
    const shownAfter = Date.now() - firstFailure;
    check("the offline banner shows within 3 s of the first failed poll", banner && shownAfter <= 3000,
          `${shownAfter} ms`);
    check("live figures are marked stale", await page.evaluate(() => document.body.classList.contains("stale")));
    await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    check("the banner stays in view", await page.$eval("#offline", (b) => {
      const r = b.getBoundingClientRect();
      return r.top >= 0 && r.bottom <= innerHeight;
    }));
    await page.addScriptTag({ path: axePath });
    const contrast = await page.evaluate(async () =>
      (await window.axe.run(document, { runOnly: ["color-contrast"], resultTypes: ["violations"] })).violations
        .map((v) => `${v.id}: ${v.nodes.length} nodes`));
    check("the stale look keeps its contrast", contrast.length === 0, contrast.join("; "));
    if (shots) await page.screenshot({ path: join(shots, "page-offline.png") });
  });
}

async function loginScenario(context) {
  const dir = mkdtempSync(join(tmpdir(), "portfwd-login-"));
  cleanups.push(() => rmSync(dir, { recursive: true, force: true }));
  const hasher = spawn(binary, ["--hash-password"], { stdio: ["pipe", "pipe", "inherit"] });
  let hash = "";
  hasher.stdout.on("data", (d) => (hash += d));
  hasher.stdin.end("tr0ub4dor\n");
  await new Promise((r) => hasher.on("exit", r));
  writeFileSync(join(dir, "password"), hash);
  const [port] = await freePorts(1);
  const secured = spawn(binary, ["--listen", `127.0.0.1:${port}`, "--password-file", join(dir, "password")],
                        { cwd: dir, stdio: "ignore" });
  let running = true;
  secured.on("exit", () => { running = false; });
  cleanups.unshift(() => { if (running) secured.kill("SIGTERM"); });
  const url = `http://127.0.0.1:${port}`;
  check("the secured server listens", await waitFor(async () => (await fetch(url + "/login")).ok, 15000));
  const p = await context.newPage();
  await p.goto(url + "/");
  check("the page asks for a login", new URL(p.url()).pathname === "/login" &&
        (await p.textContent("h1")).includes("登录"));
  await p.fill("input[name=password]", "wrong");
  await p.click("button[type=submit]");
  await p.waitForSelector(".error", { timeout: 10000 });
  check("a wrong password is refused", (await p.textContent(".error")) === "密码错误");
  await p.fill("input[name=password]", "tr0ub4dor");
  await p.click("button[type=submit]");
  await p.waitForSelector(".error", { timeout: 10000 });
  check("a second try at once is held back", /秒后再试$/.test(await p.textContent(".error")),
        await p.textContent(".error"));
  await p.waitForTimeout(1100);  // the address's back-off
  await p.fill("input[name=password]", "tr0ub4dor");
  await p.click("button[type=submit]");
  await p.waitForSelector("#create-form", { timeout: 10000 });
  check("the right password opens the page", (await p.locator("form.logout button").count()) === 1);
  const cookies = await context.cookies(url);
  const session = cookies.find((c) => c.name === "portfwd_session");
  check("the session cookie is HttpOnly and SameSite=Strict",
        session && session.httpOnly && session.sameSite === "Strict", JSON.stringify(session));
  // A session that ends elsewhere (a logout in another tab): the open page
  // goes to the login page at its next poll.
  await context.request.post(url + "/logout", { headers: { Origin: url } });
  await p.waitForURL(/\/login$/, { timeout: 10000 });
  check("a page whose session is gone goes to the login page", true);
  await p.fill("input[name=password]", "tr0ub4dor");
  await p.click("button[type=submit]");
  await p.waitForSelector("#create-form", { timeout: 10000 });
  await p.click("form.logout button");
  await p.waitForURL(/\/login$/, { timeout: 10000 });
  check("logout returns to the login page", true);
  await p.goto(url + "/");
  check("after logout the page asks again", new URL(p.url()).pathname === "/login");
  await p.goBack();
  check("Back after logout shows no data", new URL(p.url()).pathname === "/login" ||
        (await p.locator("#rows tr[data-port]").count()) === 0);
  await p.close();
  secured.kill("SIGTERM");
}

// Ends what the run started (the servers end their relays), once.
let cleaned = false;
async function cleanUp() {
  if (cleaned) return;
  cleaned = true;
  for (const c of cleanups) {
    try { await c(); } catch {}
  }
  await new Promise((r) => setTimeout(r, 500));
  rmSync(work, { recursive: true, force: true });
  rmSync(profile, { recursive: true, force: true });
}
// A run that overstays (failures waiting out their timeouts one after
// another) ends itself before ctest's limit would kill it and leave the
// servers it started running.
const RUN_LIMIT_MS = 280000;
setTimeout(async () => {
  check("the run ends within its time", false, `${RUN_LIMIT_MS} ms`);
  await cleanUp();
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(1);
}, RUN_LIMIT_MS).unref();

try {
  await main();
} catch (e) {
  check("browser run", false, e && e.stack);
} finally {
  await cleanUp();
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
