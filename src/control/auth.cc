#include "control/auth.h"

#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>

#include "control/reply.h"
#include "sys/console.h"
#include "sys/never_destroyed.h"
#include "sys/thread_annotations.h"

namespace portfwd {
namespace {

using clock = std::chrono::steady_clock;
constexpr auto kSessionIdle = std::chrono::hours(12);
constexpr auto kWrongPasswordCost = std::chrono::seconds(1);
constexpr size_t kMaxSessions = 4096;
constexpr const char* kCookie = "portfwd_session";

struct login_state {
  bool enabled = false;
  std::string hash;
  std::map<std::string, clock::time_point> sessions;  // id (hex) -> last use
  // A keyed digest of the password once a bearer token matched it, so later
  // requests do not pay for Argon2id again.
  unsigned char token_key[crypto_generichash_KEYBYTES] = {};
  std::string verified_token_digest;
};

mutex state_lock;
login_state& state GUARDED_BY(state_lock) = never_destroyed<login_state>();

// Per client address: how many wrong passwords, and a lock that makes its
// attempts wait for each other (so a second of cost cannot be run in parallel).
struct address_record {
  std::unique_ptr<mutex> attempts = std::make_unique<mutex>();
  unsigned failures = 0;
};
mutex addresses_lock;
std::map<std::string, address_record>& addresses GUARDED_BY(addresses_lock) =
    never_destroyed<std::map<std::string, address_record>>();

mutex& attempts_lock_of(const std::string& address) {
  mutex_lock lock(addresses_lock);
  return *addresses[address].attempts;
}

unsigned note_failure(const std::string& address) {
  mutex_lock lock(addresses_lock);
  return ++addresses[address].failures;
}

void note_success(const std::string& address) {
  mutex_lock lock(addresses_lock);
  addresses[address].failures = 0;
}

std::string to_hex(const unsigned char* bytes, size_t n) {
  std::string out(n * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes, n);
  out.pop_back();
  return out;
}

std::string token_digest(const std::string& token) REQUIRES(state_lock) {
  unsigned char digest[crypto_generichash_BYTES];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(token.data()),
                     token.size(), state.token_key, sizeof state.token_key);
  return to_hex(digest, sizeof digest);
}

bool password_matches(const std::string& password) EXCLUDES(state_lock) {
  std::string hash;
  {
    mutex_lock lock(state_lock);
    hash = state.hash;
  }
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

// The value of one cookie of the Cookie header.
std::string cookie_value(const http_request& request, const std::string& name) {
  const std::string* header = request.header("cookie");
  if (!header) return {};
  const std::string& h = *header;
  size_t at = 0;
  while (at < h.size()) {
    while (at < h.size() && (h[at] == ' ' || h[at] == ';')) ++at;
    size_t end = h.find(';', at);
    if (end == std::string::npos) end = h.size();
    std::string pair = h.substr(at, end - at);
    size_t eq = pair.find('=');
    if (eq != std::string::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
    at = end + 1;
  }
  return {};
}

bool session_alive(const std::string& id) EXCLUDES(state_lock) {
  if (id.size() != 64) return false;
  mutex_lock lock(state_lock);
  auto it = state.sessions.find(id);
  if (it == state.sessions.end()) return false;
  auto now = clock::now();
  if (now - it->second > kSessionIdle) {
    state.sessions.erase(it);
    return false;
  }
  it->second = now;
  return true;
}

std::string new_session() EXCLUDES(state_lock) {
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  std::string id = to_hex(bytes, sizeof bytes);
  mutex_lock lock(state_lock);
  auto now = clock::now();
  for (auto it = state.sessions.begin(); it != state.sessions.end();)
    it = now - it->second > kSessionIdle ? state.sessions.erase(it) : std::next(it);
  while (state.sessions.size() >= kMaxSessions) {
    auto oldest = state.sessions.begin();
    for (auto it = state.sessions.begin(); it != state.sessions.end(); ++it)
      if (it->second < oldest->second) oldest = it;
    state.sessions.erase(oldest);
  }
  state.sessions[id] = now;
  return id;
}

// A wrong password: its second of cost (the caller holds the address's
// attempts lock) and its console line.
void wrong_password(const std::string& address) {
  std::this_thread::sleep_for(kWrongPasswordCost);
  unsigned n = note_failure(address);
  print_line("登录失败: " + address + "，第 " + std::to_string(n) + " 次");
}

bool bearer_matches(const std::string& token, const std::string& address) {
  {
    mutex_lock lock(state_lock);
    if (!state.verified_token_digest.empty() &&
        sodium_memcmp(token_digest(token).data(), state.verified_token_digest.data(),
                      state.verified_token_digest.size()) == 0)
      return true;
  }
  mutex_lock attempts(attempts_lock_of(address));
  if (!password_matches(token)) {
    wrong_password(address);
    return false;
  }
  note_success(address);
  mutex_lock lock(state_lock);
  state.verified_token_digest = token_digest(token);
  return true;
}

std::string login_html(const std::string& message, const std::string& nonce) {
  std::string error;
  if (!message.empty()) error = "<p class=\"error\" role=\"alert\">" + message + "</p>\n";
  return R"(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="light dark">
<title>登录 · portfwd</title>
<link rel="icon" href="data:,">
<style nonce=")" +
         nonce + R"(">
:root { --bg: #f4f6f9; --panel: #fff; --text: #1c2430; --muted: #56637a; --line: #d5dce5;
  --button: #1d4ed8; --bad: #b91c1c; --bad-bg: #fee2e2; --accent: #1d4ed8; }
@media (prefers-color-scheme: dark) { :root { --bg: #0f141b; --panel: #18202b; --text: #e4e9f0;
  --muted: #a3aebd; --line: #334050; --bad: #fca5a5; --bad-bg: #3b1618; --accent: #93c5fd; } }
* { box-sizing: border-box; }
body { margin: 0; min-height: 100vh; display: grid; place-items: center; background: var(--bg);
  color: var(--text); font: 15px/1.5 system-ui, "PingFang SC", "Noto Sans CJK SC", sans-serif; }
main { width: min(360px, calc(100vw - 24px)); background: var(--panel); border: 1px solid var(--line);
  border-radius: 10px; padding: 20px; }
h1 { margin: 0 0 12px; font-size: 20px; }
form { display: grid; gap: 12px; }
label { display: grid; gap: 4px; font-size: 13px; color: var(--muted); }
input { font: inherit; color: var(--text); background: var(--bg); border: 1px solid var(--line);
  border-radius: 6px; padding: 8px 10px; width: 100%; }
button { font: inherit; background: var(--button); color: #fff; border: 1px solid var(--button);
  border-radius: 6px; padding: 8px 12px; cursor: pointer; }
:focus-visible { outline: 2px solid var(--accent); outline-offset: 2px; }
.error { margin: 0; padding: 8px 12px; border-radius: 6px; color: var(--bad); background: var(--bad-bg); }
</style>
</head>
<body>
<main>
<h1>端口转发管理 · 登录</h1>
)" + error +
         R"(<form method="post" action="/login">
<label>密码<input type="password" name="password" autocomplete="current-password" required autofocus></label>
<button type="submit">登录</button>
</form>
</main>
</body>
</html>
)";
}

std::string nonce() {
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  return to_hex(bytes, sizeof bytes);
}

http_response html_page(int status, const std::string& message) {
  std::string n = nonce();
  http_response r;
  r.status = status;
  r.content_type = "text/html; charset=utf-8";
  r.body = login_html(message, n);
  r.headers.emplace_back("Cache-Control", "no-store");
  r.headers.emplace_back("Content-Security-Policy",
                         "default-src 'none'; style-src 'nonce-" + n +
                             "'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'");
  return r;
}

http_response redirect(const std::string& to) {
  http_response r;
  r.status = 303;
  r.headers.emplace_back("Location", to);
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

}  // namespace

std::string enable_login_from_file(const std::string& path) {
  if (sodium_init() < 0) return "libsodium 无法初始化";
  std::ifstream in(path);
  if (!in) return "无法读取密码文件 " + path;
  std::string hash;
  std::getline(in, hash);
  while (!hash.empty() && (hash.back() == '\r' || hash.back() == ' ')) hash.pop_back();
  if (hash.rfind("$argon2id$", 0) != 0 || hash.size() >= crypto_pwhash_STRBYTES)
    return "密码文件 " + path + " 中不是 portfwd --hash-password 生成的 Argon2id 哈希";
  mutex_lock lock(state_lock);
  state.enabled = true;
  state.hash = hash;
  randombytes_buf(state.token_key, sizeof state.token_key);
  return {};
}

bool login_enabled() {
  mutex_lock lock(state_lock);
  return state.enabled;
}

bool request_authenticated(const http_request& request) {
  if (!login_enabled()) return true;
  if (session_alive(cookie_value(request, kCookie))) return true;
  const std::string* authorization = request.header("authorization");
  static const std::string kBearer = "Bearer ";
  if (authorization && authorization->rfind(kBearer, 0) == 0)
    return bearer_matches(authorization->substr(kBearer.size()), request.client_address);
  return false;
}

http_response authentication_required(const http_request& request) {
  if ((request.method == "GET" || request.method == "HEAD") && request.path == "/")
    return redirect("/login");
  http_response r = error_reply("需要登录");
  r.status = 401;
  r.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"portfwd\"");
  return r;
}

http_response login_page(const http_request&) {
  if (!login_enabled()) return redirect("/");
  return html_page(200, "");
}

http_response login(const http_request& request) {
  if (!login_enabled()) return redirect("/");
  auto it = request.form.find("password");
  std::string password = it == request.form.end() ? "" : it->second;
  mutex_lock attempts(attempts_lock_of(request.client_address));
  if (password.empty() || !password_matches(password)) {
    wrong_password(request.client_address);
    return html_page(401, "密码错误");
  }
  note_success(request.client_address);
  http_response r = redirect("/");
  r.headers.emplace_back("Set-Cookie", std::string(kCookie) + "=" + new_session() +
                                           "; HttpOnly; SameSite=Strict; Path=/");
  return r;
}

http_response logout(const http_request& request) {
  std::string id = cookie_value(request, kCookie);
  {
    mutex_lock lock(state_lock);
    state.sessions.erase(id);
  }
  http_response r = redirect("/login");
  r.headers.emplace_back("Set-Cookie",
                         std::string(kCookie) + "=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0");
  return r;
}

std::string hash_password(const std::string& password) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium 无法初始化");
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    throw std::runtime_error("内存不足，无法生成哈希");
  return out;
}

}  // namespace portfwd
