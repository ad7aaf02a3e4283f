// The bulk bar: stop, resume or delete the selected rows that the filter
// shows (a selected row the filter hides is left alone, and the count and
// the confirmation say so), and the batch runner the range create and the
// import share.
import { post } from "./api.mjs";
import { confirmAction } from "./dialogs.mjs";
import { clearNotice, showNotice } from "./notices.mjs";
import { setText } from "./table.mjs";

const $ = (id) => document.getElementById(id);

// Runs `items` one at a time with a progress display; the outcome of each
// is listed in one notice at the end.  `run(item)` answers {name, reply},
// or {name, skipped: reason} for an item that needed nothing.  Returns the
// names of those that failed.
export async function runBatch(page, label, items, run) {
  const progress = $("progress");
  const bar = progress.querySelector("progress");
  progress.hidden = false;
  bar.max = items.length;
  const lines = [], failed = [];
  let ok = 0, skipped = 0;
  for (let i = 0; i < items.length; i++) {
    bar.value = i;
    setText(progress.querySelector(".progress-text"), label + " " + (i + 1) + "/" + items.length + " …");
    const outcome = await run(items[i]);
    if (outcome.skipped) {
      skipped++;
      lines.push(outcome.name + "：" + outcome.skipped);
      continue;
    }
    const { name, reply } = outcome;
    if (reply.status === "success") ok++; else failed.push(name);
    lines.push(name + "：" + (reply.status === "success" ? "成功" : reply.message +
                             (reply.reason ? "（" + reply.reason + "）" : "")));
    page.take(reply, [name]);
  }
  bar.value = items.length;
  progress.hidden = true;
  showNotice(failed.length ? "error" : "success",
             label + "完成：" + ok + " 条成功" + (failed.length ? "，" + failed.length + " 条失败" : "") +
             (skipped ? "，" + skipped + " 条无需" + label : ""),
             lines.join("\n"));
  page.refreshChanges();
  return failed;
}

export function installBulk(page) {
  const { store, rows } = page;
  const bar = $("bulk");
  const selectAll = $("select-all");

  // The rows a bulk action takes: selected and shown.
  function targets() { return page.visiblePorts().filter((p) => rows.selected.has(p)); }

  function update() {
    for (const p of [...rows.selected]) if (!(p in store.table)) rows.selected.delete(p);
    const n = targets().length, hidden = rows.selected.size - n;
    setText($("bulk-count"), (n ? "已选 " + n + " 条" : "未选择") +
                             (hidden ? "（另有 " + hidden + " 条被筛选隐藏，不受影响）" : ""));
    for (const b of bar.querySelectorAll("button[data-bulk]")) b.disabled = n === 0;
    const visible = page.visiblePorts();
    selectAll.checked = visible.length > 0 && visible.every((p) => rows.selected.has(p));
    selectAll.indeterminate = !selectAll.checked && visible.some((p) => rows.selected.has(p));
  }

  selectAll.addEventListener("change", () => {
    // Select all: the rows the filter shows.
    for (const p of page.visiblePorts()) {
      if (selectAll.checked) rows.selected.add(p); else rows.selected.delete(p);
    }
    page.render();
  });

  // A row already in the state an action wants is skipped, not failed.
  const already = {
    stop: (info) => info.status === "stopped" ? "已是停止状态" : "",
    resume: (info) => info.status === "running" ? "已在运行" : "",
    delete: () => "",
  };

  for (const b of bar.querySelectorAll("button[data-bulk]")) {
    b.addEventListener("click", async () => {
      const ports = targets();
      if (!ports.length) return showNotice("error", "没有选择任何转发");
      const what = b.dataset.bulk;
      const words = { stop: "停止", resume: "恢复", delete: "删除" }[what];
      if (!(await confirmAction(words + " " + ports.length + " 条转发",
                                ports.map((p) => "端口 " + p + page.describe(p)), words)))
        return;
      clearNotice();
      await runBatch(page, words, ports, async (port) => {
        const info = store.table[port];
        const skip = info ? already[what](info) : "";
        if (skip) return { name: port, skipped: skip };
        return { name: port, reply: await post("/" + what + "_forwarding", { local_port: port }) };
      });
      if (what === "delete") for (const p of ports) rows.selected.delete(p);
      update();
      (b.disabled ? selectAll : b).focus();  // not the top of the page
    });
  }

  return { update };
}
