// Drives the control page in Debian's chromium against the real program in a
// scratch directory: create, edit, stop, resume, check and delete a forwarding
// through the page, see errors in red, stored markup shown as text, and the
// host charts filling.  Saves a screenshot of the populated page.
//
// usage: node page.test.mjs PORTFWD_BINARY SCREENSHOT_PATH
import { spawn } from "node:child_process";
import { mkdtempSync, writeFileSync, readFileSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import net from "node:net";

let chromium;
try {
  ({ chromium } = await import("playwright-core"));
} catch {
  console.log("playwright-core is not installed (scripts/setup installs it); skipping");
  process.exit(77);
}
if (!existsSync("/usr/bin/chromium")) {
  console.log("/usr/bin/chromium is missing (scripts/setup installs it); skipping");
  process.exit(77);
}

const [binary, screenshot] = process.argv.slice(2);
const base = "http://127.0.0.1:1193";
const work = mkdtempSync(join(tmpdir(), "portfwd-browser-"));
const profile = mkdtempSync(join(tmpdir(), "portfwd-chromium-"));
let passed = 0;
let failed = 0;
const cleanups = [];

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
    const server = net.createServer((s) => s.pipe(s));
    server.listen(0, "127.0.0.1", () => resolve(server));
  });
}

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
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

async function main() {
  const echo1 = await echoServer();
  const echo2 = await echoServer();
  cleanups.push(() => echo1.close(), () => echo2.close());
  const e1 = echo1.address().port;
  const e2 = echo2.address().port;
  const port = String(await freePort());
  const other = String(await freePort());
  const spare = String(await freePort());
  const markupPort = String(await freePort());

  // A stored forwarding whose host holds markup; stopped, so nothing starts.
  writeFileSync(join(work, "config.json"), JSON.stringify({
    forwardings: [{ protocol: "tcp", local_port: Number(markupPort), remote_host: "<b>&x",
                    remote_port: 80, status: "stopped", latency: "N/A",
                    traffic_in_total: 0, traffic_out_total: 0 }],
  }));

  const app = spawn(binary, [], { cwd: work, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  app.stdout.on("data", (d) => (output += d));
  app.stderr.on("data", (d) => (output += d));
  cleanups.push(() => { try { app.kill("SIGTERM"); } catch {} });
  const up = await waitFor(async () => (await fetch(base + "/list_forwardings")).ok, 15000);
  check("server listens", up, output);
  if (!up) return;

  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking",
           "--disable-component-update", "--no-first-run", "--disable-sync", "--disable-quic"],
    viewport: { width: 1280, height: 900 },
  });
  cleanups.unshift(() => context.close());
  const page = context.pages()[0] || (await context.newPage());
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  page.on("console", (m) => { if (m.type() === "error") pageErrors.push(m.text()); });
  page.on("dialog", (d) => d.accept());

  await page.goto(base + "/");
  const row = (p) => page.locator(`#rows tr[data-port="${p}"]`);
  const markupCell = await row(markupPort).locator("td").nth(2).textContent();
  check("stored markup shows as text", markupCell === "<b>&x:80", markupCell);
  check("stored markup makes no element", (await page.locator("#rows b").count()) === 0);

  // Create through the form.
  await page.fill("#create-form [name=local_port]", port);
  await page.selectOption("#create-form [name=protocol]", "tcp");
  await page.fill("#create-form [name=remote_host]", "127.0.0.1");
  await page.fill("#create-form [name=remote_port]", String(e1));
  await page.click("#create-form button[type=submit]");
  await page.waitForSelector("#notice.success", { timeout: 10000 });
  const created = await page.textContent("#notice");
  check("create reports success", created === `成功创建 TCP 端口转发: ${port} -> 127.0.0.1:${e1}`, created);
  check("created row appears", (await row(port).count()) === 1);
  const measured = await waitFor(async () =>
    /^[0-9]+ms$/.test((await row(port).locator(".latency span").textContent()) || ""), 12000);
  check("latency turns into <n>ms", measured, await row(port).locator(".latency span").textContent());
  check("relay carries traffic", (await roundTrip(Number(port), "via page")) === "via page");

  // An error shows in red.
  await page.fill("#create-form [name=local_port]", port);
  await page.fill("#create-form [name=remote_host]", "127.0.0.1");
  await page.fill("#create-form [name=remote_port]", String(e1));
  await page.click("#create-form button[type=submit]");
  await page.waitForSelector("#notice.error", { timeout: 10000 });
  const errorText = await page.textContent("#notice");
  check("taken port shows the error", errorText === `端口 ${port} 已经被占用`, errorText);
  const color = await page.$eval("#notice", (n) => getComputedStyle(n).color);
  const [r, g, b] = color.match(/[0-9]+/g).map(Number);
  check("error is red", r > 150 && g < 120 && b < 120, color);

  // Edit to a new target.
  await row(port).getByRole("button", { name: `编辑 ${port}` }).click();
  check("edit dialog is prefilled",
        (await page.inputValue("#edit-form [name=remote_port]")) === String(e1));
  await page.fill("#edit-form [name=local_port]", other);
  await page.fill("#edit-form [name=remote_port]", String(e2));
  await page.click("#edit-save");
  await page.waitForFunction(
    (m) => document.querySelector("#notice").textContent === m, `成功更新端口转发: ${port} -> ${other}`,
    { timeout: 10000 });
  check("edit moves the forwarding", (await row(other).count()) === 1 && (await row(port).count()) === 0);
  check("edited relay reaches the new target", (await roundTrip(Number(other), "edited")) === "edited");

  // Stop, resume, check.
  await row(other).getByRole("button", { name: `停止 ${other}` }).click();
  await page.waitForSelector(`#rows tr[data-port="${other}"][data-status="stopped"]`, { timeout: 10000 });
  check("stop shows stopped", (await row(other).locator(".badge").textContent()) === "stopped");
  await row(other).getByRole("button", { name: `恢复 ${other}` }).click();
  await page.waitForSelector(`#rows tr[data-port="${other}"][data-status="running"]`, { timeout: 10000 });
  check("resume shows running", (await page.textContent("#notice")) === `成功恢复端口转发: ${other}`);
  await row(other).getByRole("button", { name: `检测 ${other}` }).click();
  await page.waitForFunction(() => document.querySelector("#notice").textContent === "检测已开始，结果稍后更新",
                             null, { timeout: 10000 });
  check("check starts", true);

  // A second forwarding, so the screenshot shows a populated table.
  await page.fill("#create-form [name=local_port]", spare);
  await page.selectOption("#create-form [name=protocol]", "udp");
  await page.fill("#create-form [name=remote_host]", "127.0.0.1");
  await page.fill("#create-form [name=remote_port]", String(e1));
  await page.click("#create-form button[type=submit]");
  await page.waitForFunction((p) => !!document.querySelector(`#rows tr[data-port="${p}"]`), spare,
                             { timeout: 10000 });

  await page.waitForTimeout(3500);  // a poll of /list_forwardings re-renders the rows
  const domOrder = await page.$$eval("#rows tr[data-port]", (trs) => trs.map((t) => t.dataset.port));
  const fileOrder = JSON.parse(readFileSync(join(work, "config.json"), "utf8"))
    .forwardings.map((f) => String(f.local_port));
  check("rows keep the table order", JSON.stringify(domOrder) === JSON.stringify(fileOrder),
        `${domOrder} vs ${fileOrder}`);

  // The host chart and gauges fill.
  const charted = await waitFor(async () =>
    Number(await page.getAttribute("#host-chart", "data-points")) >= 2, 15000);
  check("host chart receives points", charted);
  const cpuPoints = await page.getAttribute("#line-cpu", "points");
  check("cpu line is drawn", (cpuPoints || "").split(" ").length >= 2, cpuPoints);
  check("cpu gauge shows a value", /%$/.test(await page.textContent("#cpu-gauge .value")));
  const sparked = await waitFor(async () => (await row(other).locator(".latency polyline").count()) === 1, 15000);
  check("latency sparkline is drawn", sparked);
  if (screenshot) await page.screenshot({ path: screenshot, fullPage: true });

  // Delete after the confirmation.
  await row(other).getByRole("button", { name: `删除 ${other}` }).click();
  await page.waitForFunction((p) => !document.querySelector(`#rows tr[data-port="${p}"]`), other,
                             { timeout: 10000 });
  check("delete removes the row", (await page.textContent("#notice")) === `成功删除端口转发: ${other}`);
  const stored = JSON.parse(readFileSync(join(work, "config.json"), "utf8"));
  check("config.json agrees", stored.forwardings.every((f) => String(f.local_port) !== other));
  check("no script errors", pageErrors.length === 0, pageErrors.join("; "));
}

try {
  await main();
} catch (e) {
  check("browser run", false, e && e.stack);
} finally {
  for (const c of cleanups) {
    try { await c(); } catch {}
  }
  await new Promise((r) => setTimeout(r, 500));
  rmSync(work, { recursive: true, force: true });
  rmSync(profile, { recursive: true, force: true });
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
