// The page with many forwardings, measured as a person meets it: the
// longest task the page runs while its polls come in, and how soon a
// keystroke in the filter is painted.  The forwardings are stored stopped,
// so no relay starts and only the page and the server are measured.
//
// Used by the browser test (one run, reported) and on its own:
//   node page_at_scale.mjs PORTFWD_BINARY [COUNT] [RESULTS_FILE]
// which runs three times and writes the figures (min / median / max) with
// the commit measured to RESULTS_FILE (bench/PAGE.md from `make bench`).
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

function waitFor(fn, ms) {
  const end = Date.now() + ms;
  return new Promise((resolve) => {
    const tick = async () => {
      let ok = false;
      try { ok = await fn(); } catch {}
      if (ok) return resolve(true);
      if (Date.now() > end) return resolve(false);
      setTimeout(tick, 100);
    };
    tick();
  });
}

// Starts the program in `cwd` on a control port the system picks, and waits
// (15 s at most) until the port its console line names answers.  `base` is
// the page's address ("" if it never answered); `output()` what it printed;
// `running()` whether it still runs; `stop()` ends it and waits.
export async function startProgram(binary, cwd, args = []) {
  const app = spawn(resolve(binary), ["--listen", "127.0.0.1:0", ...args],
                    { cwd, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  app.stdout.on("data", (d) => (output += d));
  app.stderr.on("data", (d) => (output += d));
  let running = true;
  app.on("exit", () => { running = false; });
  const started = {
    app, base: "", output: () => output, running: () => running,
    async stop() {
      if (running) app.kill("SIGTERM");
      await waitFor(async () => !running, 10000);
    },
  };
  await waitFor(async () => {
    const where = /portfwd 控制页面: (http:\/\/127\.0\.0\.1:[0-9]+)\//.exec(output);
    if (!where) return false;
    started.base = where[1];
    return (await fetch(started.base + "/list_forwardings")).ok;
  }, 15000);
  return started;
}

// Starts the program on `count` stored forwardings, opens its page in
// `context` and measures; ends what it started.  `filterText` is typed a
// key at a time.
export async function measurePageAtScale(context, binary, { count = 500, pollSeconds = 8,
                                                             filterText = "61012" } = {}) {
  const work = mkdtempSync(join(tmpdir(), "portfwd-scale-"));
  const forwardings = [];
  for (let i = 0; i < count; i++)
    // Ports above the ephemeral range and away from those the C++ tests claim
    // (20000-32000): a page load ends leftover relays of its stored ports,
    // and an in-process test's relays count as leftovers of an instance gone.
    forwardings.push({ protocol: i % 5 ? "tcp" : "udp", local_port: 61000 + i, remote_host: "127.0.0.1",
                       remote_port: 9, status: "stopped", latency: "N/A", name: "服务 " + i,
                       traffic_in_total: i * 1000, traffic_out_total: i * 2000 });
  writeFileSync(join(work, "config.json"), JSON.stringify({ forwardings }));
  const program = await startProgram(binary, work);
  const page = await context.newPage();
  try {
    const base = program.base;
    if (!base) throw new Error("the program did not start: " + program.output());
    let polls = 0;
    page.on("response", (r) => { if (new URL(r.url()).pathname === "/list_forwardings") polls++; });
    await page.goto(base + "/");
    const rows = await page.locator("#rows tr[data-port]").count();
    // The polls: every task over 50 ms is a long task.
    await page.evaluate(() => {
      window.__longTasks = [];
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) window.__longTasks.push(e.duration);
      }).observe({ type: "longtask" });
    });
    const pollsBefore = polls;
    await page.waitForTimeout(pollSeconds * 1000);  // the length of the measurement, not a wait for something
    const longTasks = await page.evaluate(() => window.__longTasks);
    // Keystrokes: from the key's event to the frame after the one that
    // painted its result.
    await page.evaluate(() => {
      window.__keys = [];
      document.getElementById("filter").addEventListener("keydown", (e) => {
        const t0 = e.timeStamp;
        requestAnimationFrame(() => setTimeout(() => window.__keys.push(performance.now() - t0), 0));
      });
    });
    await page.click("#filter");
    await page.keyboard.type(filterText, { delay: 150 });
    await waitFor(() => page.evaluate((n) => window.__keys.length >= n, filterText.length), 5000);
    const keys = await page.evaluate(() => window.__keys);
    const shown = await page.locator("#rows tr[data-port]:not([hidden])").count();
    return { count, rows, polls: polls - pollsBefore, longTasks, longestTaskMs: Math.max(0, ...longTasks),
             keystrokeMs: keys, worstKeystrokeMs: Math.max(...keys), shownAfterFilter: shown };
  } finally {
    await page.close();
    await program.stop();
    rmSync(work, { recursive: true, force: true });
  }
}

async function main() {
  const [binary, countText, resultsFile] = process.argv.slice(2);
  const count = Number(countText || 500);
  const { chromium } = await import("playwright-core");
  const profile = mkdtempSync(join(tmpdir(), "portfwd-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium", headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run"], viewport: { width: 1366, height: 900 },
  });
  const runs = [];
  try {
    for (let i = 0; i < 3; i++) runs.push(await measurePageAtScale(context, binary, { count }));
  } finally {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  }
  const spread = (values) => {
    const v = [...values].sort((a, b) => a - b);
    return `${v[0].toFixed(0)} / ${v[Math.floor(v.length / 2)].toFixed(0)} / ${v[v.length - 1].toFixed(0)}`;
  };
  const text = (cmd, args) => { try { return execFileSync(cmd, args, { encoding: "utf8" }).trim(); } catch { return "?"; } };
  const dirty = text("git", ["status", "--porcelain", "--untracked-files=no"]) !== "";
  const report = [
    "# The page at " + count + " forwardings",
    "",
    "Measured by `node tests/browser/page_at_scale.mjs` (`make bench`) on commit " +
      text("git", ["rev-parse", "--short", "HEAD"]) + (dirty ? " with uncommitted changes" : "") + ", " +
      text("nproc", []) + " cores, headless Chromium at 1366 px, " + runs.length + " runs (min / median / max).",
    "The forwardings are stored stopped, so only the page and the server are measured.",
    "",
    "| Figure | Goal | Measured |",
    "|---|---|---|",
    "| longest task while the polls run (8 s, tasks under 50 ms are not reported) | ≤ 50 ms | " +
      spread(runs.map((r) => r.longestTaskMs)) + " ms |",
    "| long tasks in those 8 s | 0 | " + spread(runs.map((r) => r.longTasks.length)) + " |",
    "| a filter keystroke painted (worst of 5) | ≤ 50 ms | " + spread(runs.map((r) => r.worstKeystrokeMs)) + " ms |",
    "",
  ].join("\n");
  if (resultsFile) writeFileSync(resultsFile, report); else console.log(report);
}

if (import.meta.url === `file://${process.argv[1]}`) await main();
