// The page's charts, drawn as SVG: the host's two charts (percent, and bytes
// per second) over the last five minutes, a forwarding's rate sparkline,
// and its 24-hour rate chart.
import { formatBytes } from "./format.mjs";

const SVGNS = "http://www.w3.org/2000/svg";

export function svgEl(tag, attrs) {
  const e = document.createElementNS(SVGNS, tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
  return e;
}

// Axis labels short enough for the chart's margin: at most three digits
// and a unit, "512", "1.5K", "20M", "999K" (bytes per second, powers of
// 1024; from 1000 on the next unit, so "1000K" is "1.0M").
export function compactBytes(n) {
  const units = ["", "K", "M", "G"];
  let u = 0;
  while (n >= 999.5 && u < units.length - 1) { n /= 1024; u++; }
  const digits = n >= 9.95 || u === 0 ? 0 : 1;
  return n.toFixed(digits) + units[u];
}

// A line chart of `series` (each {id, colour, width, dash, pick}) over the
// points, against time: the last `windowMs` up to `now`, with three ticks.
export function drawChart(svg, points, series, max, label, { windowMs, now, ticks }) {
  const W = 400, H = 150, L = 48, R = 8, T = 8, B = 22;
  svg.replaceChildren();
  for (const f of [0, 0.5, 1]) {
    const y = T + (H - T - B) * (1 - f);
    svg.appendChild(svgEl("line", { x1: L, y1: y, x2: W - R, y2: y, class: "gridline" }));
    const t = svgEl("text", { x: L - 5, y: y + 4, "text-anchor": "end", class: "axis" });
    t.textContent = label(max * f);
    svg.appendChild(t);
  }
  for (const [where, text] of ticks) {
    const x = L + (W - L - R) * where;
    const t = svgEl("text", { x, y: H - 6, class: "axis",
                              "text-anchor": where === 0 ? "start" : where === 1 ? "end" : "middle" });
    t.textContent = text;
    svg.appendChild(t);
  }
  for (const s of series) {
    const pts = points.filter((p) => now - p.t <= windowMs).map((p) => {
      const x = L + (W - L - R) * (1 - (now - p.t) / windowMs);
      const y = T + (H - T - B) * (1 - Math.max(0, Math.min(1, s.pick(p) / max)));
      return x.toFixed(1) + "," + y.toFixed(1);
    });
    const line = svgEl("polyline", { fill: "none", stroke: s.colour, "stroke-width": s.width,
                                     points: pts.join(" ") });
    if (s.dash) line.setAttribute("stroke-dasharray", s.dash);
    line.id = s.id;
    svg.appendChild(line);
  }
  svg.dataset.points = String(points.length);
}

export function newSparkline() {
  const svg = svgEl("svg", { viewBox: "0 0 60 18", "aria-hidden": "true", focusable: "false" });
  svg.appendChild(svgEl("polyline", { points: "" }));
  return svg;
}

export function sparkline(svg, values) {
  let pts = "";
  if (values.length) {
    const max = Math.max(...values, 1);
    const series = values.length === 1 ? [values[0], values[0]] : values;
    pts = series.map((v, i) => (i * 60 / (series.length - 1)).toFixed(1) + "," +
                                (17 - v / max * 16).toFixed(1)).join(" ");
  }
  const line = svg.firstChild;
  if (line.getAttribute("points") !== pts) line.setAttribute("points", pts);
}

// A forwarding's last 24 hours: one rate per minute, the newest at
// `lastMinute` (seconds since the epoch).
export function drawHistory(svg, minutes, lastMinute) {
  const now = (lastMinute || Date.now() / 1000) * 1000;
  const points = minutes.map((rate, i) => ({ t: now - (minutes.length - 1 - i) * 60000, rate }));
  const max = Math.max(1024, ...minutes) * 1.1;
  drawChart(svg, points, [{ id: "history-line", colour: "var(--accent)", width: 1.5,
                            pick: (p) => p.rate }],
            max, (v) => compactBytes(v) + "/s",
            { windowMs: 24 * 3600 * 1000, now,
              ticks: [[0, "24 小时前"], [0.5, "12 小时前"], [1, "现在"]] });
  svg.setAttribute("aria-label", "最近 24 小时的速率，最高 " + formatBytes(Math.max(0, ...minutes)) + "/s");
}
