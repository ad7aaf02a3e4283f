// The page's pure functions (web/js/format.mjs, the chart labels), without a browser.
import { test } from "node:test";
import assert from "node:assert/strict";
import { compactBytes } from "../js/charts.mjs";
import { changeSummary, compactPorts, expandRange, formatBytes, latencyView, matchesFilter, memberOrder, parseRange,
         readViewState, relayGone, sortKeys, statusText, summaryText, validate,
         writeViewState } from "../js/format.mjs";

test("chart axis labels are three digits and a unit at most", () => {
  assert.equal(compactBytes(512), "512");
  assert.equal(compactBytes(1536), "1.5K");
  assert.equal(compactBytes(20 * 1024 * 1024), "20M");
  assert.equal(compactBytes(1000 * 1024), "1.0M");
  for (let n = 0; n < 2 ** 39; n = n * 1.01 + 1)
    assert.ok(/^[0-9]{1,3}[KMG]?$|^[0-9]\.[0-9][KMG]$/.test(compactBytes(n)), `${n}: ${compactBytes(n)}`);
});

test("bytes are shown as the server formats them", () => {
  const cases = [[0, "0 B"], [1023, "1023 B"], [1024, "1.00 KB"], [1536, "1.50 KB"],
                 [1048576, "1.00 MB"], [1073741824, "1.00 GB"], [5 * 2 ** 40, "5120.00 GB"]];
  for (const [n, text] of cases) assert.equal(formatBytes(n), text, String(n));
});

test("the table's order is read from the reply's text, not from JSON.parse", () => {
  const text = '{"status":"success","running_socats":{"9000":{"a":{"x":1}},"80":{},"443":{}},' +
               '"other":{"1":2}}';
  assert.deepEqual(Object.keys(JSON.parse(text).running_socats), ["80", "443", "9000"]);
  assert.deepEqual(memberOrder(text, "running_socats"), ["9000", "80", "443"]);
  assert.deepEqual(memberOrder('{"running_socats":{"a\\"b":{},"c":{}}}', "running_socats"), ['a"b', "c"]);
  assert.deepEqual(memberOrder('{"running_socats":{}}', "running_socats"), []);
});

test("ranges and their remote side", () => {
  assert.deepEqual(parseRange("8080"), [8080, 8080]);
  assert.deepEqual(parseRange(" 8000-8009 "), [8000, 8009]);
  assert.equal(parseRange("80-"), null);
  assert.equal(parseRange("a"), null);
  assert.deepEqual(expandRange("8100-8102", "80"),
                   [{ local_port: "8100", remote_port: "80" }, { local_port: "8101", remote_port: "80" },
                    { local_port: "8102", remote_port: "80" }]);
  assert.deepEqual(expandRange("8100-8101", "9000-9001").map((p) => p.remote_port), ["9000", "9001"]);
});

test("the page's own words for what it refuses", () => {
  const cases = [
    [validate.localPort(""), "请填写本地端口"],
    [validate.localPort("0"), "本地端口须为 1-65535 的十进制数，不以 0 开头"],
    [validate.localPort("08080"), "本地端口须为 1-65535 的十进制数，不以 0 开头"],
    [validate.localPort("65536"), "本地端口须为 1-65535 的十进制数，不以 0 开头"],
    [validate.localPort("8009-8000"), "本地端口范围的结尾小于开头"],
    [validate.localPort("8000-8100"), "一次最多创建 100 个端口"],
    [validate.localPort("8000-8099"), ""],
    [validate.remotePort("90-91", "8000-8009"), "远程端口范围的长度须与本地端口范围相同"],
    [validate.remotePort("90", "8000-8009"), ""],
    [validate.host("-x"), "远程主机只能含字母、数字、点、连字符和下划线，且不以连字符开头"],
    [validate.host("a b"), "远程主机只能含字母、数字、点、连字符和下划线，且不以连字符开头"],
    [validate.host("x".repeat(254)), "远程主机最多 253 个字符"],
    [validate.host("db_1.example"), ""],
    [validate.label("名".repeat(64), { title: "名称", max_characters: 64 }), ""],
    [validate.label("名".repeat(65), { title: "名称", max_characters: 64 }), "名称最多 64 个字符"],
    [validate.label("😀".repeat(500), { title: "备注", max_characters: 500 }), ""],
    [validate.bindAddress("10.0.0.256"), "监听地址须为本机的一个 IPv4 地址，如 192.168.1.10"],
    [validate.bindAddress("127.0.0.1"), ""],
    [validate.allowFrom("10.0.0.0/33"), "允许的来源须为一个 IPv4 地址或 CIDR 范围，如 10.0.0.0/8"],
    [validate.allowFrom("10.0.0.0/8"), ""],
    [validate.maxConnections("5", "udp"), "连接数上限只用于 TCP 转发"],
    [validate.maxConnections("10001", "tcp"), "连接数上限须为 1-10000 的整数"],
    [validate.maxConnections("", "udp"), ""],
  ];
  for (const [got, want] of cases) assert.equal(got, want);
});

test("latency texts keep the stored words but show the page's", () => {
  assert.equal(latencyView("Checking...", "tcp").text, "检测中…");
  assert.equal(latencyView("N/A", "tcp").text, "—");
  assert.deepEqual([latencyView("12ms", "tcp").text, latencyView("12ms", "tcp").note], ["12 ms", ""]);
  const udp = latencyView("2016ms", "udp");
  assert.equal(udp.note, "探测等待");
  assert.match(udp.title, /不是延迟/);
});

test("a relay is gone by the health poll, or by the traffic report until health answers", () => {
  const running = { status: "running" }, stopped = { status: "stopped" };
  assert.equal(relayGone(running, { relay_alive: false }, true), true);
  assert.equal(relayGone(running, { relay_alive: true }, false), false);
  assert.equal(relayGone(running, undefined, false), true);
  assert.equal(relayGone(running, undefined, undefined), false);
  assert.equal(relayGone(stopped, { relay_alive: false }, false), false);
  assert.equal(summaryText(5, 3, 1), "共 5 条转发，2 条运行中，1 条的转发进程已退出");
  assert.equal(summaryText(2, 1, 0), "共 2 条转发，1 条运行中");
});

test("sorting keeps the table's order among equals, and filters read names and notes", () => {
  const table = {
    "9000": { protocol: "tcp", remote_host: "b", remote_port: "1", status: "stopped", latency: "N/A", name: "数据库" },
    "80": { protocol: "udp", remote_host: "a", remote_port: "2", status: "running", latency: "5ms" },
    "443": { protocol: "tcp", remote_host: "a", remote_port: "10", status: "running", latency: "3ms", note: "给 web 组" },
  };
  const order = ["9000", "80", "443"];
  assert.deepEqual(sortKeys(order, table, "", 1), order);
  assert.deepEqual(sortKeys(order, table, "port", 1), ["80", "443", "9000"]);
  assert.deepEqual(sortKeys(order, table, "port", -1), ["9000", "443", "80"]);
  assert.deepEqual(sortKeys(order, table, "status", 1), ["80", "443", "9000"]);
  assert.deepEqual(sortKeys(order, table, "latency", 1), ["443", "80", "9000"]);
  assert.deepEqual(sortKeys(order, table, "remote", 1), ["80", "443", "9000"]);
  assert.deepEqual(sortKeys(order, table, "rate", -1, { "80": { rate: 5 }, "9000": { rate: 9 } }),
                   ["9000", "80", "443"]);
  assert.equal(matchesFilter("9000", table["9000"], "数据"), true);
  assert.equal(matchesFilter("443", table["443"], "WEB"), true);
  assert.equal(matchesFilter("80", table["80"], "已停止"), false);
  assert.equal(matchesFilter("9000", table["9000"], "已停止"), true);
  assert.equal(statusText("weird"), "weird");
});

test("sort and filter live in the URL", () => {
  assert.deepEqual(readViewState("?sort=port&dir=-1&q=8080"), { sort: "port", dir: -1, filter: "8080" });
  assert.deepEqual(readViewState(""), { sort: "", dir: 1, filter: "" });
  assert.equal(writeViewState({ sort: "rate", dir: -1, filter: "已停止" }), "?sort=rate&dir=-1&q=%E5%B7%B2%E5%81%9C%E6%AD%A2");
  assert.equal(writeViewState({ sort: "", dir: 1, filter: "" }), "");
  const back = readViewState(writeViewState({ sort: "port", dir: 1, filter: "a b" }));
  assert.deepEqual(back, { sort: "port", dir: 1, filter: "a b" });
});

test("a change history entry says what changed, whatever it holds", () => {
  assert.equal(changeSummary({ operation: "update_forwarding", client: "10.0.0.7", message: "成功",
                               fields: { local_port_original: "8080", local_port: "8081",
                                         remote_host: "10.0.0.6", name: "new" },
                               before: { remote_host: "10.0.0.5", name: "old" } }),
               "修改 8080 → 8081 remote_host: 10.0.0.5 → 10.0.0.6，name: old → new · 10.0.0.7 · 成功");
  assert.equal(changeSummary({ operation: "stop_forwarding", client: "::1", message: "ok" }),
               "停止 · ::1 · ok");
  assert.equal(changeSummary({ operation: "annotate_forwarding", fields: { local_port: "9", note: "" },
                               before: { note: "x" } }),
               "改名称/备注 9 note: x → —");
});

test("the ports a failed range leaves in the form: lists of ports and ranges", () => {
  assert.equal(compactPorts(["8001", "8002", "8003", "8007", "8009", "8010"]), "8001-8003,8007,8009-8010");
  assert.equal(compactPorts(["80"]), "80");
  assert.deepEqual(expandRange("8001-8002,8005", "80").map((p) => p.local_port + ">" + p.remote_port),
                   ["8001>80", "8002>80", "8005>80"]);
  assert.deepEqual(expandRange("8001,8005", "9001,9005").map((p) => p.remote_port), ["9001", "9005"]);
  assert.deepEqual(expandRange("8001,8005", "9001-9003"), [], "as many remote ports as local, or one");
  const cases = [
    [validate.localPort("8001,8003-8004"), ""],
    [validate.localPort("8001,,8003"), "本地端口须为一个端口（如 8080）或一个范围（如 8000-8009）"],
    [validate.localPort("8001,08003"), "本地端口须为 1-65535 的十进制数，不以 0 开头"],
    [validate.localPort("8000-8050,9000-9050"), "一次最多创建 100 个端口"],
    [validate.remotePort("9001,9005", "8001,8005"), ""],
    [validate.remotePort("9001,9005", "8001-8003"), "远程端口范围的长度须与本地端口范围相同"],
  ];
  for (const [got, want] of cases) assert.equal(got, want);
});
