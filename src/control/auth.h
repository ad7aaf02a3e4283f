// Optional login (off unless --password-file is given; with it off nothing
// here changes a request).
//
// The password is kept only as one Argon2id hash (libsodium's
// crypto_pwhash_str, made by `portfwd --hash-password`).  A client proves
// itself by a session cookie, "portfwd_session": a random 256-bit id set by a
// good POST /login, HttpOnly, SameSite=Strict, Path=/, forgotten after 12
// hours without use or at POST /logout; or, for scripts, by
// "Authorization: Bearer {password}" (the scheme's name in any case), or
// a scoped token (enable_tokens_from_file below).
//
// Guessing is slowed per client address (the forwarded client behind a
// trusted proxy): a wrong password puts the address in a back-off window of
// 1 s, doubling with each further failure up to 60 s, during which its
// attempts get 429 with Retry-After at once, without a check and without
// holding the connection; a session from the same address keeps working.
// At most two password checks (64 MiB of Argon2id each) run at once in the
// whole program, one of them kept for addresses without failures; beyond
// that 503 at once.  Failures are counted per address with a console line
// ("登录失败: {address}，第 {n} 次"), at most one a minute per address; an
// address's record is dropped after an hour without attempts.
//
// The password file is read only when it is a regular file of at most
// 4 KiB, its hash must be one libsodium can verify against, and a file that
// others may read is warned about.
//
// Sessions and counts are kept in memory behind locks of their own.
#pragma once

#include <optional>
#include <string>

#include "control/http_types.h"

namespace portfwd {

// Reads the hash from the file; the failure text, empty when it is usable.
std::string enable_login_from_file(const std::string& path);

// Scoped tokens for scripts (--token-file): one per line, "NAME SCOPE HASH",
// NAME of letters, digits, ".", "_" and "-" (64 at most), SCOPE "read" (the
// GET routes, /metrics among them; GET / shows the page without its reload)
// or "admin" (everything), HASH made by --hash-password.  Blank lines and
// lines starting with "#" are skipped; at most 64 tokens, in a regular file
// of at most 64 KiB.  A token is sent as "Authorization: Bearer SECRET", or
// "Bearer NAME:SECRET", which settles it with one check instead of one per
// token; it is checked with the password's back-off and check limits, and
// an admin token opens the login form too.  The failure text, empty when
// every line is usable.  Either file turns the login on.
std::string enable_tokens_from_file(const std::string& path);
bool login_enabled();

enum class token_scope { read, admin };

// What a bearer token that let a request in was: its name (empty for the
// password) and scope.
struct bearer_grant {
  std::string name;
  token_scope scope = token_scope::admin;
};

// None when the request may pass: login is off, or it carries a live
// session, the password or a token as a bearer token (then `grant`, when
// given, says which).  Otherwise its answer: the page's GET / goes to the
// login page (303), a bearer attempt refused by the back-off or the check
// limit gets 429 or 503, a read token's change 403, everything else 401 with
// a JSON error.
std::optional<http_response> authenticate(const http_request& request,
                                          bearer_grant* grant = nullptr);

// GET /login, POST /login (field "password"), POST /logout.
http_response login_page(const http_request& request);
http_response login(const http_request& request);
http_response logout(const http_request& request);

// The Argon2id hash of a password, for the password file; throws
// std::runtime_error when libsodium cannot make one.
std::string hash_password(const std::string& password);

}  // namespace portfwd
