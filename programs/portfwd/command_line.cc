/*
 * Turns argv into an options value for the program to act on. parse_command_line walks the
 * arguments in order; each one either sets the action or has its value checked and stored. The
 * first bad or unknown argument returns at once through usage_error, carrying a message.
 * parse_listen and is_host_name check the --listen and --allow-host values, and usage_text builds
 * the help text with the version line added at the end.
 */
#include "command_line.h"

#include <arpa/inet.h>

#include <cctype>

#include "control/routes.h"
#include "sys/net_text.h"

namespace portfwd {
namespace {

// A name a host can have (RFC 1123): dot-separated labels of letters,
// digits and hyphens, none longer than 63 or starting or ending with a
// hyphen, 253 characters at most, the last not all digits (so "1.2.3" is
// not taken for a name, nor for an abbreviated address); one trailing dot
// allowed.
bool is_host_name(std::string name) {
  // The trailing dot is dropped before the length check, so "a.b." is judged as "a.b", and a lone
  // "." becomes empty and is refused.
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty() || name.size() > 253) return false;
  // With no dot, rfind gives npos and substr(0) takes the whole name as the last label.
  std::string last = name.substr(name.rfind('.') == std::string::npos ? 0 : name.rfind('.') + 1);
  if (is_digit_text(last)) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = name.find('.', start);
    std::string label =
        name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // An empty label, from "a..b" or a leading dot, is refused here.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    // The loop returns true only after the final label passes; each pass moves start just past the
    // dot it found.
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

// HOST:PORT, where HOST is an IPv4 address, a host name, or an IPv6 address
// in brackets ([::1]:2000).
bool parse_listen(const std::string& value, options& o) {
  std::string host, port;
  if (!value.empty() && value.front() == '[') {
    size_t close = value.find(']');
    // Text after the first ']' must begin with ':', so "[::1]" and "[::1]2000" are both refused.
    if (close == std::string::npos || close + 1 >= value.size() || value[close + 1] != ':')
      return false;
    host = value.substr(1, close - 1);
    port = value.substr(close + 2);
    in6_addr a6;
    if (::inet_pton(AF_INET6, host.c_str(), &a6) != 1) return false;
  } else {
    // Unbracketed text splits at the last colon, so "::1:2000" gives host "::1"; that host fails
    // both the IPv4 and the host-name checks, because ':' is not allowed in a label.
    size_t colon = value.rfind(':');
    if (colon == std::string::npos) return false;
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
    in_addr a4;
    if (::inet_pton(AF_INET, host.c_str(), &a4) != 1 && !is_host_name(host)) return false;
  }
  // Port 0: the system picks a free one, shown in the console line.
  std::optional<std::uint16_t> n =
      port == "0" ? std::optional<std::uint16_t>(0) : parse_port_text(port);
  if (!n) return false;
  // The options are written only after every check has passed.
  o.listen_address = host;
  o.listen_port = *n;
  return true;
}

// Starts from fresh options, so nothing parsed before the error is kept.
options usage_error(std::string text) {
  options o;
  o.what = options::action::usage_error;
  o.error = std::move(text);
  return o;
}

}  // namespace

std::string usage_text() {
  return std::string(
             "用法: portfwd [选项]\n"
             "在本机管理 TCP/UDP 端口转发，控制页面默认在 http://0.0.0.0:1193/。\n"
             "config.json 位于当前工作目录。\n"
             "\n"
             "  --listen HOST:PORT     控制页面的监听地址 (默认 0.0.0.0:1193；\n"
             "                         可用主机名或 [IPv6]:端口；端口 0 由系统选一个\n"
             "                         空闲端口，见启动时的控制页面地址)\n"
             "  --allow-host NAME      Host 头还可使用的名字 (可重复，用于反向代理)\n"
             "  --password-file PATH   需要登录；PATH 中是 --hash-password 生成的哈希\n"
             "  --token-file PATH      给脚本的令牌，每行「名称 read|admin 哈希」；\n"
             "                         read 只能读取 (GET 与 /metrics)，admin 全部\n"
             "  --trusted-proxy ADDR   反向代理的地址 (可重复)；来自它的连接以\n"
             "                         X-Forwarded-For 的最后一项为客户端地址\n"
             "  --hash-password        从标准输入读取密码，输出其 Argon2id 哈希\n"
             "  -h, --help             显示本帮助\n"
             "  -V, --version          显示版本\n"
             "\n"
             "在 systemd 下，选项写在 /etc/default/portfwd 的 PORTFWD_OPTS 中。\n") +
         "portfwd " + kProgramVersion + "\n";
}

options parse_command_line(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool has_value = false;
    size_t eq = arg.find('=');
    // Only "--" options split at their first '=': "--listen=a:1" yields the value "a:1", while
    // "-h=x" stays whole and is reported as unknown.
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    // Takes the inline value if there is one, otherwise the next argument. Flags never call it, so
    // "--help=x" still acts as --help.
    auto take_value = [&]() -> bool {
      if (has_value) return true;
      // An option that needs a value but comes last in argv fails here.
      if (i + 1 >= argc) return false;
      value = argv[++i];
      return true;
    };
    if (arg == "--help" || arg == "-h") {
      o.what = options::action::help;
    } else if (arg == "--version" || arg == "-V") {
      o.what = options::action::version;
    } else if (arg == "--hash-password") {
      o.what = options::action::hash_password;
    } else if (arg == "--listen") {
      if (!take_value() || !parse_listen(value, o))
        return usage_error(
            "--listen 需要 地址:端口，例如 127.0.0.1:1193、localhost:1193 或 [::1]:1193");
    } else if (arg == "--allow-host") {
      if (!take_value() || !is_host_name(value))
        return usage_error("--allow-host 需要一个主机名 (字母、数字、连字符，以点分隔): " + value);
      o.allowed_hosts.push_back(value);
    } else if (arg == "--trusted-proxy") {
      in6_addr a6;
      in_addr a4;
      // Either address family is accepted; the text is stored exactly as given.
      if (!take_value() || (::inet_pton(AF_INET, value.c_str(), &a4) != 1 &&
                            ::inet_pton(AF_INET6, value.c_str(), &a6) != 1))
        return usage_error("--trusted-proxy 需要代理的 IP 地址，例如 127.0.0.1");
      o.trusted_proxies.push_back(value);
    } else if (arg == "--password-file") {
      // "--password-file=" gives an empty path and is refused; the file itself is not read here.
      if (!take_value() || value.empty()) return usage_error("--password-file 需要一个文件路径");
      o.password_file = value;
    } else if (arg == "--token-file") {
      if (!take_value() || value.empty()) return usage_error("--token-file 需要一个文件路径");
      o.token_file = value;
    } else {
      return usage_error("未知的选项: " + arg);
    }
  }
  // When several action flags are given, the last one wins; "-V -h" shows the help.
  return o;
}

}  // namespace portfwd
