// Optional login (off unless --password-file is given; with it off nothing
// here changes a request).
//
// The password is kept only as one Argon2id hash (libsodium's
// crypto_pwhash_str, made by `portfwd --hash-password`).  A client proves
// itself by a session cookie, "portfwd_session": a random 256-bit id set by a
// good POST /login, HttpOnly, SameSite=Strict, Path=/, forgotten after 12
// hours without use or at POST /logout; or, for scripts, by
// "Authorization: Bearer {password}".  Every wrong password costs its client
// one second, attempts from one address are taken one at a time, and each is
// counted per address with a console line ("登录失败: {address}，第 {n} 次").
//
// Sessions and counts are kept in memory behind a lock of their own.
#pragma once

#include <string>

#include "control/http_types.h"

namespace portfwd {

// Reads the hash from the file; the failure text, empty when it is usable.
std::string enable_login_from_file(const std::string& path);
bool login_enabled();

// Whether the request may pass: login is off, or it carries a live session or
// the password as a bearer token.
bool request_authenticated(const http_request& request);

// The answer for a request that may not pass: the page's GET / goes to the
// login page (303), everything else gets 401 with a JSON error.
http_response authentication_required(const http_request& request);

// GET /login, POST /login (field "password"), POST /logout.
http_response login_page(const http_request& request);
http_response login(const http_request& request);
http_response logout(const http_request& request);

// The Argon2id hash of a password, for the password file; throws
// std::runtime_error when libsodium cannot make one.
std::string hash_password(const std::string& password);

}  // namespace portfwd
