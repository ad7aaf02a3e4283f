// The page's forms: create (one port, a range or a list of ports), edit, and
// import.  Fields are checked in the page's own words before anything is
// sent, and the outcome stays beside the form.
import { compactPorts, expandRange, forwardingFields, parsePortList } from "./format.mjs";
import { post } from "./api.mjs";
import { confirmAction, forwardingErrors, openDialog, previewImport, showFieldErrors } from "./dialogs.mjs";
import { clearNotice, noticeFor, showNotice } from "./notices.mjs";
import { runBatch } from "./bulk.mjs";
import { setText } from "./table.mjs";

const EPHEMERAL = [32768, 60999];  // Linux's default ip_local_port_range
const $ = (id) => document.getElementById(id);

// The members an edit may change without touching the relay.
const LABELS = ["name", "note"];

export function installForms(page) {
  const { store, description } = page;
  const members = description.map((d) => d.member);
  const optionalMembers = description.filter((d) => d.optional).map((d) => d.member);
  const dropEmpty = (fields) => {
    for (const k of optionalMembers) if (fields[k] === undefined || fields[k] === "") delete fields[k];
    return fields;
  };

  // ------------------------------------------------------------ create
  const createForm = $("create-form");
  const hint = $("create-hint");
  function updateHint() {
    const pieces = parsePortList(createForm.elements.local_port.value.trim());
    let text = "";
    if (pieces && pieces.some(([a, b]) => a <= EPHEMERAL[1] && b >= EPHEMERAL[0]))
      text = "提示：本地端口位于系统的临时端口范围 (" + EPHEMERAL[0] + "–" + EPHEMERAL[1] +
             ")，可能与本机对外的连接冲突而无法监听；建议选择此范围之外的端口。";
    hint.hidden = !text;
    setText(hint, text);
  }
  createForm.elements.local_port.addEventListener("input", updateHint);
  createForm.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    clearNotice();
    if (!showFieldErrors(createForm, forwardingErrors(createForm, { allowRange: true, description })))
      return;
    const f = createForm.elements;
    const base = dropEmpty(forwardingFields(Object.fromEntries(
      members.filter((m) => m !== "local_port" && m !== "remote_port").map((m) => [m, f[m].value])),
      description));
    const submit = createForm.querySelector("button[type=submit]");
    submit.disabled = true;
    try {
      const ports = expandRange(f.local_port.value.trim(), f.remote_port.value.trim());
      if (ports.length === 1) {
        const reply = await page.operate("/create_forwarding", { ...base, ...ports[0] });
        if (reply.status === "success") {
          createForm.reset();
          updateHint();
          page.rows.highlight(ports[0].local_port);
        }
        return;
      }
      // A range: one create per port.  The ports that worked stay; the form
      // keeps only those that failed, so a second 创建 retries just them.
      const failed = await runBatch(page, "创建", ports, async (p) => ({
        name: p.local_port, reply: await post("/create_forwarding", { ...base, ...p }) }));
      if (!failed.length) {
        createForm.reset();
        updateHint();
      } else {
        const left = ports.filter((p) => failed.includes(p.local_port));
        f.local_port.value = compactPorts(left.map((p) => p.local_port));
        const remotes = [...new Set(left.map((p) => p.remote_port))];
        f.remote_port.value = remotes.length === 1 ? remotes[0] : compactPorts(left.map((p) => p.remote_port));
        updateHint();
      }
      for (const p of ports) if (!failed.includes(p.local_port)) page.rows.highlight(p.local_port);
    } finally {
      submit.disabled = false;
    }
  });

  // ------------------------------------------------------------ edit
  const editDialog = $("edit-dialog");
  const editForm = $("edit-form");
  const editError = $("edit-error");
  function showEditError(message, reason) {
    editError.hidden = !message;
    editError.querySelector(".text").textContent = message || "";
    editError.querySelector(".reason").textContent = reason || "";
  }
  let editing = null;  // the record as the dialog opened it
  function openEdit(port) {
    const info = store.table[port];
    if (!info) return;
    editing = { port, info };
    showEditError("");
    const f = editForm.elements;
    f.local_port_original.value = port;
    f.local_port.value = port;
    f.protocol.value = info.protocol === "udp" ? "udp" : "tcp";
    f.remote_host.value = info.remote_host;
    f.remote_port.value = info.remote_port;
    for (const k of optionalMembers) f[k].value = info[k] || "";
    $("edit-stopped").hidden = info.status !== "stopped";
    showFieldErrors(editForm, Object.fromEntries(
      Object.keys(forwardingErrors(editForm, { allowRange: false, description })).map((k) => [k, ""])));
    openDialog(editDialog);
    f.local_port.focus();
  }
  editDialog.addEventListener("close", () => {
    // Back to the row's 编辑 button, not the top of the page.
    const r = editing && page.rows.rows.get(editing.port);
    if (r && !r.tr.hidden) r.tr.querySelector("button[aria-label^='编辑']").focus();
  });
  $("edit-cancel").addEventListener("click", () => editDialog.close());
  editForm.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    if (!showFieldErrors(editForm, forwardingErrors(editForm, { allowRange: false, description })))
      return;
    const f = editForm.elements;
    const fields = forwardingFields(Object.fromEntries(members.map((n) => [n, f[n].value])), description);
    const original = f.local_port_original.value;
    const info = store.table[original] || editing.info;
    const current = { ...info, local_port: original };
    const differs = (m) => String(fields[m] ?? "") !== String(current[m] ?? "");
    const changed = members.filter(differs);
    if (!changed.length) {
      editDialog.close();
      return showNotice("success", "没有修改");
    }
    // A name or a note alone: the relay and its connections are left alone.
    const labelsOnly = changed.every((m) => LABELS.includes(m));
    if (!labelsOnly && info.status === "stopped" &&
        !(await confirmAction("保存并启动转发", ["端口 " + original + " 已停止；保存这些修改会启动它。"],
                              "保存并启动", { danger: false })))
      return;
    const save = $("edit-save");
    save.disabled = true;
    showEditError("");
    clearNotice();
    const reply = labelsOnly
      ? await post("/annotate_forwarding", { local_port: original, name: fields.name ?? "",
                                             note: fields.note ?? "" })
      : await post("/update_forwarding", { ...fields, local_port_original: original });
    save.disabled = false;
    page.take(reply, [original, fields.local_port]);
    if (reply.status === "success") {
      editing = { port: fields.local_port, info };
      editDialog.close();
      noticeFor(reply);
      page.rows.highlight(fields.local_port);
      page.refreshChanges();
    } else {
      showEditError(reply.message || "更新失败", reply.reason);  // the dialog stays open
    }
  });

  // ------------------------------------------------------------ import
  // The file's plan is the server's (POST /apply, a dry run); the rows the
  // user ticks are applied in one request, so many new ones are launched
  // together.
  $("import-file").addEventListener("change", async (ev) => {
    const file = ev.target.files[0];
    ev.target.value = "";
    if (!file) return;
    clearNotice();
    const text = await file.text();
    let parsed;
    try {
      parsed = JSON.parse(text);
    } catch {
      return showNotice("error", "导入失败: 文件不是 JSON", "请选择由「导出」保存的 .json 文件");
    }
    const planned = await post("/apply", { document: text, dry_run: "1" });
    if (planned.status !== "success") return noticeFor(planned);
    const entries = Array.isArray(parsed.forwardings) ? parsed.forwardings : [];
    if (!planned.plan.length) return showNotice("error", "导入失败: 文件里没有转发");
    const chosen = await previewImport(planned.plan, entries);
    $("import-button").focus();
    if (!chosen || !chosen.length) return;
    const progress = $("progress");
    progress.hidden = false;
    progress.querySelector("progress").removeAttribute("value");  // the whole file at once
    setText(progress.querySelector(".progress-text"), "导入 " + chosen.length + " 条 …");
    const done = await post("/apply", { document: JSON.stringify({ forwardings: chosen.map((i) => entries[i]) }),
                                        dry_run: "0" });
    progress.hidden = true;
    if (done.status !== "success") return noticeFor(done);
    page.take(done, done.outcomes.map((o) => String(o.local_port)));
    const lines = done.outcomes.map((o) => o.local_port + "：" + (o.status === "success" ? "成功" :
                                   o.message + (o.reason ? "（" + o.reason + "）" : "")));
    showNotice(done.failed ? "error" : "success",
               "导入完成：" + (done.outcomes.length - done.failed) + " 条成功" +
               (done.failed ? "，" + done.failed + " 条失败" : ""), lines.join("\n"));
    page.refreshChanges();
  });
  $("import-button").addEventListener("click", () => $("import-file").click());

  return { openEdit };
}
