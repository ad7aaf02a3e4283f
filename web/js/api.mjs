// Talking to the server.  Every reply is read as JSON with the table's own
// order kept; a reply that says the session is gone (401) sends the page to
// the login page rather than showing an error; a reply that is not JSON or
// not 2xx becomes an error reply with the page's own words.
import { memberOrder } from "./format.mjs";

let listeners = [];

// `fn(ok)` after each request: whether the server answered.
export function onAnswer(fn) { listeners.push(fn); }
function answered(ok) { for (const fn of listeners) fn(ok); }

export class session_gone extends Error {}

// Set once the page is on its way to the login page: the polls that were in
// flight beside the first 401 must not start the navigation again (a second
// one aborts the first).
let leaving = false;

async function read(response) {
  if (response.status === 401) {
    answered(true);
    if (!leaving) {
      leaving = true;
      window.location.assign("/login");
    }
    throw new session_gone("需要登录");
  }
  const text = await response.text();
  let reply;
  try {
    reply = JSON.parse(text);
  } catch {
    answered(true);
    if (response.status === 429 || response.status === 503)
      return { status: "error", message: "服务器正忙，请稍后再试" };
    return { status: "error", message: "服务器回答了 HTTP " + response.status };
  }
  answered(true);
  if (reply.running_socats) reply.order = memberOrder(text, "running_socats");
  return reply;
}

export async function getJSON(path) {
  let response;
  try {
    response = await fetch(path, { credentials: "same-origin", cache: "no-store" });
  } catch (e) {
    answered(false);
    throw e;
  }
  return read(response);
}

// Posts form fields; the reply, or an error reply when the server cannot be
// reached.
export async function post(path, fields) {
  const body = new URLSearchParams();
  for (const [k, v] of Object.entries(fields)) body.append(k, v);
  let response;
  try {
    response = await fetch(path, { method: "POST", body, credentials: "same-origin" });
  } catch {
    answered(false);
    return { status: "error", message: "无法连接到服务器" };
  }
  return read(response);
}
