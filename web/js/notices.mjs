// The page's notice: one at a time beside the create form, a new one
// replacing the last.  Successes fade after 6 s; errors and warnings stay
// until closed or replaced.  A notice of many lines (a range, a bulk action)
// says its outcome in one line and keeps the lines behind a disclosure.
const LINES_SHOWN = 1;
let area = null;
let timer = null;

export function installNotices(noticeArea) { area = noticeArea; }

export function showNotice(kind, message, detail) {
  clearTimeout(timer);
  area.replaceChildren();
  if (!message) return;
  const n = document.createElement("div");
  n.className = "notice " + kind;
  n.id = "notice";
  n.setAttribute("role", kind === "error" ? "alert" : "status");
  const text = document.createElement("span");
  text.className = "text";
  text.textContent = message;
  n.appendChild(text);
  if (detail) {
    const lines = String(detail).split("\n");
    const reason = document.createElement(lines.length > LINES_SHOWN ? "details" : "span");
    reason.className = "reason";
    if (lines.length > LINES_SHOWN) {
      const summary = document.createElement("summary");
      summary.textContent = "详情（" + lines.length + " 条）";
      const list = document.createElement("div");
      list.className = "lines";
      list.textContent = detail;
      reason.append(summary, list);
      reason.addEventListener("toggle", () => clearTimeout(timer));  // being read: it stays
    } else {
      reason.textContent = detail;
    }
    n.appendChild(reason);
  }
  const close = document.createElement("button");
  close.type = "button";
  close.className = "close";
  close.textContent = "×";
  close.setAttribute("aria-label", "关闭提示");
  close.addEventListener("click", clearNotice);
  n.appendChild(close);
  area.appendChild(n);
  if (kind === "success") timer = setTimeout(clearNotice, 6000);
}

export function clearNotice() {
  clearTimeout(timer);
  if (area) area.replaceChildren();
}

// The notice for an operation's reply.
export function noticeFor(reply) {
  if (reply.status !== "success") return showNotice("error", reply.message || "出错了", reply.reason);
  if (reply.warning) return showNotice("warning", reply.message || "完成", reply.warning);
  showNotice("success", reply.message || "完成");
}
