#include "control/auth.h"

#include <sodium.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "control/check_gate.h"
#include "control/reply.h"
#include "sys/clock.h"
#include "sys/console.h"
#include "sys/file_io.h"
#include "sys/never_destroyed.h"
#include "sys/thread_annotations.h"

namespace portfwd {
namespace {

using clock = std::chrono::steady_clock;
constexpr auto kSessionIdle = std::chrono::hours(12);
constexpr size_t kMaxSessions = 4096;
constexpr size_t kPasswordFileLimit = 4096;
constexpr const char* kCookie = "portfwd_session";
constexpr unsigned long long kHashPasses = 2;
constexpr size_t kHashMemory = 19u << 20;

struct token_entry {
  std::string name;
  token_scope scope = token_scope::admin;
  std::string hash;
};

// Who a verified bearer is: the password (no name, admin) or a token.
struct bearer_identity {
  std::string name;
  token_scope scope = token_scope::admin;
};

struct login_state {
  bool enabled = false;
  std::string hash;                 // the password's; empty with tokens only
  std::vector<token_entry> tokens;  // from --token-file, in file order
  std::map<std::string, clock::time_point> sessions;  // id (hex) -> last use
  // Keyed digests of bearer tokens that matched a hash, so later requests
  // (a scrape every 30 s) do not pay for Argon2id again.  At most
  // kMaxVerified; the oldest goes first.
  unsigned char token_key[crypto_generichash_KEYBYTES] = {};
  std::map<std::string, bearer_identity> verified;
  std::vector<std::string> verified_order;
};
constexpr size_t kMaxVerified = 256;
constexpr size_t kTokenFileLimit = 64 * 1024;
constexpr size_t kMaxTokens = 64;

mutex state_lock;
login_state& state GUARDED_BY(state_lock) = never_destroyed<login_state>();

// Per client address: wrong passwords since the last right one, and the
// back-off window they earned (1 s after the first, doubling up to 60 s).  An
// address in its window is answered at once with 429, without a password
// check, without a sleep and without holding its connection.  Records of an
// address silent for an hour are dropped.
struct address_record {
  unsigned failures = 0;
  clock::time_point blocked_until{};
  clock::time_point last_attempt{};
  clock::time_point last_line{};  // the console line, at most one a minute
};
mutex addresses_lock;
std::map<std::string, address_record>& addresses GUARDED_BY(addresses_lock) =
    never_destroyed<std::map<std::string, address_record>>();
clock::time_point last_prune GUARDED_BY(addresses_lock){};

constexpr auto kFirstBackOff = std::chrono::seconds(1);
constexpr auto kLongestBackOff = std::chrono::seconds(60);
constexpr auto kRecordKept = std::chrono::hours(1);
constexpr auto kLineEvery = std::chrono::minutes(1);

// Password checks: each takes the memory its hash names (19 MiB for the
// hashes --hash-password makes, 64 MiB for older ones), so as many run at
// once as fit in 128 MiB, two at least and eight at most.  A request that
// finds them all taken waits its turn in one queue, first come first
// served, for at most 2 s; 64 may wait, and beyond that, or after the
// wait, the answer is 503.  So a flood from fresh addresses (each gets one
// check before its back-off) slows a right password by the few checks in
// front of it instead of shutting it out.
constexpr size_t kCheckMemory = 128u << 20;
constexpr int kMinChecksAtOnce = 2;
constexpr int kMaxChecksAtOnce = 8;
constexpr size_t kMaxWaiting = 64;
constexpr auto kLongestWait = std::chrono::seconds(2);

// The memory a check against the hash takes: its "m=" in KiB.
size_t check_memory(const std::string& hash) {
  size_t at = hash.find("$m=");
  if (at == std::string::npos) return 64u << 20;
  return std::strtoull(hash.c_str() + at + 3, nullptr, 10) * 1024;
}

check_gate& checks = never_destroyed<check_gate>(kMaxWaiting, kLongestWait);

void prune_records(clock::time_point now) REQUIRES(addresses_lock) {
  if (now - last_prune < std::chrono::minutes(1)) return;
  last_prune = now;
  for (auto it = addresses.begin(); it != addresses.end();)
    it = now - it->second.last_attempt > kRecordKept ? addresses.erase(it) : std::next(it);
}

// Seconds left in the address's back-off window, 0 when it may try.
long long back_off_left(const std::string& address) {
  mutex_lock lock(addresses_lock);
  auto now = monotonic_now();
  prune_records(now);
  auto it = addresses.find(address);
  if (it == addresses.end() || it->second.blocked_until <= now) return 0;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(it->second.blocked_until - now);
  return (left.count() + 999) / 1000;
}

void note_failure(const std::string& address) {
  unsigned n;
  bool print;
  {
    mutex_lock lock(addresses_lock);
    auto now = monotonic_now();
    address_record& r = addresses[address];
    n = ++r.failures;
    r.last_attempt = now;
    auto back_off = kFirstBackOff * (1LL << std::min(n - 1, 6u));
    r.blocked_until = now + std::min<clock::duration>(back_off, kLongestBackOff);
    print = r.last_line == clock::time_point{} || now - r.last_line >= kLineEvery;
    if (print) r.last_line = now;
  }
  if (print) print_line("登录失败: " + address + "，第 " + std::to_string(n) + " 次");
}

void note_success(const std::string& address) {
  mutex_lock lock(addresses_lock);
  auto it = addresses.find(address);
  if (it != addresses.end()) {
    it->second.failures = 0;
    it->second.blocked_until = {};
    it->second.last_attempt = monotonic_now();
  }
}

// Holds a turn at a password check for its scope, when it got one.
class check_slot {
 public:
  explicit check_slot(int slots) : held_(checks.enter(slots)) {}
  ~check_slot() {
    if (held_) checks.leave();
  }
  check_slot(const check_slot&) = delete;
  check_slot& operator=(const check_slot&) = delete;
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

int checks_at_once() EXCLUDES(state_lock) {
  size_t memory = 0;
  {
    mutex_lock lock(state_lock);
    if (!state.hash.empty()) memory = check_memory(state.hash);
    for (const token_entry& t : state.tokens) memory = std::max(memory, check_memory(t.hash));
  }
  return std::clamp(static_cast<int>(kCheckMemory / std::max<size_t>(memory, 1)), kMinChecksAtOnce,
                    kMaxChecksAtOnce);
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

bool hash_matches(const std::string& hash, const std::string& secret) {
  return !hash.empty() && !secret.empty() &&
         crypto_pwhash_str_verify(hash.c_str(), secret.data(), secret.size()) == 0;
}

// Whom `secret` proves: the password, or a token.  "NAME:SECRET" names its
// token, so one check settles it; a bare secret is checked against the
// password and then each token in turn.  `admin_only`: tokens of the read
// scope do not count (the login form).
std::optional<bearer_identity> identify(const std::string& secret, bool admin_only)
    EXCLUDES(state_lock) {
  std::string password_hash;
  std::vector<token_entry> tokens;
  {
    mutex_lock lock(state_lock);
    password_hash = state.hash;
    tokens = state.tokens;
  }
  size_t colon = secret.find(':');
  if (colon != std::string::npos)
    for (const token_entry& t : tokens)
      if (t.name == secret.substr(0, colon) && (!admin_only || t.scope == token_scope::admin) &&
          hash_matches(t.hash, secret.substr(colon + 1)))
        return bearer_identity{t.name, t.scope};
  // (A password may hold a colon too.)
  if (hash_matches(password_hash, secret)) return bearer_identity{};
  for (const token_entry& t : tokens)
    if ((!admin_only || t.scope == token_scope::admin) && hash_matches(t.hash, secret))
      return bearer_identity{t.name, t.scope};
  return std::nullopt;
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
  auto now = monotonic_now();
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
  auto now = monotonic_now();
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

// A password attempt from an address: refused at once while the address is
// in its back-off window (429) or while the checks are all taken (503).
enum class attempt_result { right, wrong, backing_off, busy };

attempt_result try_secret(const std::string& secret, const std::string& address, bool admin_only,
                          long long& retry_after, bearer_identity& who) {
  retry_after = back_off_left(address);
  if (retry_after > 0) return attempt_result::backing_off;
  check_slot slot(checks_at_once());
  if (!slot.held()) {
    retry_after = 1;
    return attempt_result::busy;
  }
  std::optional<bearer_identity> found = identify(secret, admin_only);
  if (!found) {
    note_failure(address);
    return attempt_result::wrong;
  }
  note_success(address);
  who = *found;
  return attempt_result::right;
}

// A bearer token verified before (the digest map is keyed, so equal lookups
// tell an observer nothing about the token).
std::optional<bearer_identity> bearer_token_known(const std::string& token) EXCLUDES(state_lock) {
  mutex_lock lock(state_lock);
  auto it = state.verified.find(token_digest(token));
  if (it == state.verified.end()) return std::nullopt;
  return it->second;
}

void remember_bearer_token(const std::string& token, const bearer_identity& who)
    EXCLUDES(state_lock) {
  mutex_lock lock(state_lock);
  std::string digest = token_digest(token);
  if (state.verified.emplace(digest, who).second) state.verified_order.push_back(digest);
  while (state.verified_order.size() > kMaxVerified) {
    state.verified.erase(state.verified_order.front());
    state.verified_order.erase(state.verified_order.begin());
  }
}

// What a verified bearer may do with this request: none when it may pass.
// A read token may use the GET routes (the page without its reload) and
// nothing else.
std::optional<http_response> beyond_scope(const bearer_identity& who,
                                          const http_request& request) {
  if (who.scope == token_scope::admin || request.method == "GET" || request.method == "HEAD")
    return std::nullopt;
  http_response r = error_reply("令牌 " + who.name + " 只能读取，不能修改");
  r.status = 403;
  r.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"portfwd\", error=\"insufficient_scope\"");
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

bool valid_token_name(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-')
      return false;
  return true;
}

// A hash libsodium's crypto_pwhash_str makes: "$argon2id$v=..$m=..,t=..,p=..$"
// then a 16-byte salt and a 32-byte hash in unpadded base64 (22 and 43
// characters).  The library itself would take a shortened hash part, and
// nobody could then log in.
bool usable_hash(const std::string& hash) {
  if (hash.rfind("$argon2id$", 0) != 0 || hash.size() >= crypto_pwhash_STRBYTES) return false;
  size_t hash_at = hash.rfind('$');
  size_t salt_at = hash.rfind('$', hash_at - 1);
  if (salt_at == std::string::npos || hash_at - salt_at - 1 != 22 || hash.size() - hash_at - 1 != 43)
    return false;
  return crypto_pwhash_str_needs_rehash(hash.c_str(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                        crypto_pwhash_MEMLIMIT_INTERACTIVE) >= 0;
}

void warn_if_others_may_read(const std::string& path, const std::string& what) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IROTH))
    print_error_line("portfwd: 警告: " + what + " " + path +
                     " 可被其他用户读取 (建议 chmod 600 或 chmod 640)");
}

http_response refused_login(int status, long long retry_after, const std::string& message) {
  http_response r = error_reply(message);
  r.status = status;
  r.headers.emplace_back("Retry-After", std::to_string(std::max<long long>(1, retry_after)));
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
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
  file_read file = read_regular_file(path, kPasswordFileLimit);
  if (file.status == read_status::absent) return "无法读取密码文件 " + path + ": 文件不存在";
  if (file.status == read_status::failed) return "无法读取密码文件 " + file.failure;
  std::string hash = file.text.substr(0, file.text.find('\n'));
  while (!hash.empty() && (hash.back() == '\r' || hash.back() == ' ')) hash.pop_back();
  // The library must be able to verify against it: a truncated or altered
  // hash would start a server nobody can log in to.
  if (!usable_hash(hash))
    return "密码文件 " + path + " 中不是 portfwd --hash-password 生成的 Argon2id 哈希";
  warn_if_others_may_read(path, "密码文件");
  mutex_lock lock(state_lock);
  if (!state.enabled) randombytes_buf(state.token_key, sizeof state.token_key);
  state.enabled = true;
  state.hash = hash;
  state.verified.clear();
  state.verified_order.clear();
  return {};
}

std::string enable_tokens_from_file(const std::string& path) {
  if (sodium_init() < 0) return "libsodium 无法初始化";
  file_read file = read_regular_file(path, kTokenFileLimit);
  if (file.status == read_status::absent) return "无法读取令牌文件 " + path + ": 文件不存在";
  if (file.status == read_status::failed) return "无法读取令牌文件 " + file.failure;
  std::vector<token_entry> tokens;
  size_t line_number = 0, at = 0;
  const std::string& text = file.text;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    ++line_number;
    std::vector<std::string> words;
    size_t w = 0;
    while (w < line.size()) {
      while (w < line.size() && (line[w] == ' ' || line[w] == '\t' || line[w] == '\r')) ++w;
      size_t e = w;
      while (e < line.size() && line[e] != ' ' && line[e] != '\t' && line[e] != '\r') ++e;
      if (e > w) words.push_back(line.substr(w, e - w));
      w = e;
    }
    if (words.empty() || words[0][0] == '#') continue;
    std::string where = "令牌文件 " + path + " 第 " + std::to_string(line_number) + " 行: ";
    if (words.size() != 3) return where + "应为「名称 范围 哈希」三项";
    if (!valid_token_name(words[0]))
      return where + "名称只能含字母、数字、点、下划线和连字符，最多 64 个字符";
    for (const token_entry& t : tokens)
      if (t.name == words[0]) return where + "名称 " + words[0] + " 重复";
    token_entry t;
    t.name = words[0];
    if (words[1] == "read") {
      t.scope = token_scope::read;
    } else if (words[1] == "admin") {
      t.scope = token_scope::admin;
    } else {
      return where + "范围须为 read 或 admin";
    }
    if (!usable_hash(words[2])) return where + "不是 portfwd --hash-password 生成的 Argon2id 哈希";
    t.hash = words[2];
    tokens.push_back(std::move(t));
    if (tokens.size() > kMaxTokens) return "令牌文件 " + path + " 最多 64 个令牌";
  }
  if (tokens.empty()) return "令牌文件 " + path + " 中没有令牌";
  warn_if_others_may_read(path, "令牌文件");
  mutex_lock lock(state_lock);
  if (!state.enabled) randombytes_buf(state.token_key, sizeof state.token_key);
  state.enabled = true;
  state.tokens = std::move(tokens);
  state.verified.clear();
  state.verified_order.clear();
  return {};
}

bool login_enabled() {
  mutex_lock lock(state_lock);
  return state.enabled;
}

std::optional<http_response> authenticate(const http_request& request, bearer_grant* grant) {
  if (!login_enabled()) return std::nullopt;
  if (session_alive(cookie_value(request, kCookie))) return std::nullopt;
  const std::string* authorization = request.header("authorization");
  // The scheme's name in any case (RFC 9110), then one space.
  if (authorization && authorization->size() > 7 &&
      strncasecmp(authorization->c_str(), "bearer ", 7) == 0) {
    std::string token = authorization->substr(7);
    auto granted = [&](const bearer_identity& who) -> std::optional<http_response> {
      if (grant) *grant = {who.name, who.scope};
      return beyond_scope(who, request);
    };
    if (std::optional<bearer_identity> who = bearer_token_known(token)) return granted(*who);
    long long retry_after = 0;
    bearer_identity who;
    switch (try_secret(token, request.client_address, false, retry_after, who)) {
      case attempt_result::right:
        remember_bearer_token(token, who);
        return granted(who);
      case attempt_result::backing_off:
        return refused_login(429, retry_after,
                             "登录失败次数过多，请 " + std::to_string(retry_after) + " 秒后再试");
      case attempt_result::busy:
        return refused_login(503, retry_after, "服务器正忙于其他登录，请稍后再试");
      case attempt_result::wrong:
        break;
    }
  }
  if ((request.method == "GET" || request.method == "HEAD") && request.path == "/")
    return redirect("/login");
  http_response r = error_reply("需要登录");
  r.status = 401;
  r.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"portfwd\"");
  r.headers.emplace_back("Cache-Control", "no-store");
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
  long long retry_after = 0;
  bearer_identity who;  // the password, or an admin token
  switch (try_secret(password, request.client_address, true, retry_after, who)) {
    case attempt_result::wrong:
      return html_page(401, "密码错误");
    case attempt_result::backing_off: {
      http_response r =
          html_page(429, "登录失败次数过多，请 " + std::to_string(retry_after) + " 秒后再试");
      r.headers.emplace_back("Retry-After", std::to_string(retry_after));
      return r;
    }
    case attempt_result::busy: {
      http_response r = html_page(503, "服务器正忙于其他登录，请稍后再试");
      r.headers.emplace_back("Retry-After", std::to_string(retry_after));
      return r;
    }
    case attempt_result::right:
      break;
  }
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
  // OWASP's minimum for Argon2id: 19 MiB, 2 passes, one lane.
  if (crypto_pwhash_str(out, password.data(), password.size(), kHashPasses, kHashMemory) != 0)
    throw std::runtime_error("内存不足，无法生成哈希");
  return out;
}

}  // namespace portfwd
