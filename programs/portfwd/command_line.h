// The command line.  Without arguments the program does exactly what the
// Parts describe: it serves 0.0.0.0:1193 and reads no environment.
//
//   --listen HOST:PORT     the control server's address (default 0.0.0.0:1193):
//                          an IPv4 address, a host name, or [IPv6]:PORT
//   --allow-host NAME      one more name the Host header may carry (repeatable),
//                          for a reverse proxy that sends its own name
//   --password-file PATH   require a login: PATH holds one Argon2id hash made
//                          by --hash-password
//   --trusted-proxy ADDR   a reverse proxy's address (repeatable): for its
//                          connections the client is the last
//                          X-Forwarded-For entry (limits, login back-off)
//   --hash-password        read a password from standard input, print its hash
//   -h, --help, -V, --version
//
// An unknown option or a bad value prints one line and a hint to standard
// error and the program exits 2.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace portfwd {

struct options {
  std::string listen_address = "0.0.0.0";
  std::uint16_t listen_port = 1193;
  std::vector<std::string> allowed_hosts;
  std::string password_file;
  std::string token_file;
  std::vector<std::string> trusted_proxies;
  enum class action { serve, help, version, hash_password, usage_error } what = action::serve;
  std::string error;  // for usage_error
};

options parse_command_line(int argc, char** argv);

// The usage text.
std::string usage_text();

}  // namespace portfwd
